#pragma once

// The k-nearest-neighbour graph of an embedding table: one directed edge
// src -> dst per neighbour, with the neighbour's 1-based rank and its
// similarity (1 minus the cosine distance, in f32), written as a result
// table of kind neighbor_graph with the columns src, dst, rank and
// similarity, in node order and, within a node, by rank.
//
// Two searchers find a node's neighbours: the exact one compares the node
// with every node; the index-assisted one asks the table's segment index.
// The exact one is bounded by exact_max_rows whether it was asked for or is
// the fallback of a table without an index: unbounded, it costs quadratic
// time and a second copy of every vector.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/job/job_spec.h"
#include "ai/pipeline/graph/graph_env.h"
#include "db/index/ann/segmented_index.h"

namespace tavro::pipeline::graph {

struct NodeVector {
  std::string row_id;
  std::vector<float> values;
};

struct NeighborHit {
  std::string row_id;
  float distance = 0;
};

struct NeighborEdge {
  std::string src;
  std::string dst;
  std::uint32_t rank = 0;
  float similarity = 0;
  bool operator==(const NeighborEdge&) const = default;
};

// The hit order of both searchers: ascending distance, a NaN after every
// number, equal distances by row id byte by byte (a proper prefix first).
// A strict weak order, so a NaN cannot upset a sort.
bool hit_before(const NeighborHit& a, const NeighborHit& b);

// Removes the first hit carrying the node's own row id, then keeps `count`.
std::vector<NeighborHit> drop_self_hit(std::vector<NeighborHit> hits, std::string_view row_id,
                                       std::uint64_t count);

class NeighborSearcher {
 public:
  virtual ~NeighborSearcher() = default;
  // At most `count` hits, nearest first, the node's own first hit removed.
  [[nodiscard]] virtual Result<std::vector<NeighborHit>> search(const NodeVector& node,
                                                                std::uint64_t count) const = 0;
};

class ExactNeighborSearcher final : public NeighborSearcher {
 public:
  explicit ExactNeighborSearcher(std::vector<NodeVector> nodes) : nodes_(std::move(nodes)) {}
  [[nodiscard]] Result<std::vector<NeighborHit>> search(const NodeVector& node,
                                                        std::uint64_t count) const override;

 private:
  std::vector<NodeVector> nodes_;
};

class IndexNeighborSearcher final : public NeighborSearcher {
 public:
  IndexNeighborSearcher(std::shared_ptr<const index::SegmentedIndex> index,
                        std::uint64_t oversample)
      : index_(std::move(index)), oversample_(oversample) {}
  [[nodiscard]] Result<std::vector<NeighborHit>> search(const NodeVector& node,
                                                        std::uint64_t count) const override;

 private:
  std::shared_ptr<const index::SegmentedIndex> index_;
  std::uint64_t oversample_ = 1;
};

// Every node's edges, nodes in list order; `table` names the embedding
// table in error texts.
[[nodiscard]] Result<std::vector<NeighborEdge>> collect_neighbor_edges(
    std::string_view table, const std::vector<NodeVector>& nodes, const NeighborSearcher& searcher,
    const job::BuildNeighborGraph& params);

// The edges whose reverse edge is also there, in their order.
std::vector<NeighborEdge> keep_mutual_edges(std::vector<NeighborEdge> edges);

// The node list of a ready embedding table, in scan order.
[[nodiscard]] Result<std::vector<NodeVector>> read_node_vectors(const GraphEnv& env,
                                                                const catalog::ResultTableRow& row);

// The edge table's schema: src, dst (Utf8), rank (Int32), similarity
// (Float32), none nullable.
arrow::SchemaPtr neighbor_edge_schema();

// The job kind neighbor_graph, run under the tenant current when called.
[[nodiscard]] Result<GraphTable> build_neighbor_graph(const GraphEnv& env,
                                                      const job::NeighborGraph& spec);

}  // namespace tavro::pipeline::graph
