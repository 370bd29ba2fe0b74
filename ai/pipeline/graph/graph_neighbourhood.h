#pragma once

// The node keys within a few hops of one anchor key in a declared edge
// set: the candidates of an edge-based context set, and the walk graph
// fine-tunes sample from. Each call loads the edges afresh (a neighbour
// graph table or a registered source), filters them by type and weight,
// and walks them breadth-first, taking at most `fanout` neighbours of a
// node: a partial Fisher-Yates draw from a SplitMix64 stream seeded by the
// anchor's FNV-1a hash, so one anchor over the same edges always gets the
// same neighbourhood.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/job/graph_requests.h"
#include "ai/pipeline/graph/graph_env.h"
#include "platform/arrow/arrow.h"

namespace tavro::pipeline::graph {

struct EdgeGather {
  job::EdgeSourceRef edge_source;
  std::uint64_t hops = 1;
  std::uint64_t hop_cap = 3;
  std::optional<std::uint64_t> fanout;
  job::EdgeDirection direction = job::EdgeDirection::Out;
  std::optional<std::vector<std::string>> edge_types;
  std::optional<double> min_weight;
  std::optional<std::string> as_of;
};

struct EdgeRow {
  std::optional<double> weight;
  std::string src;
  std::string dst;
  std::optional<std::string> edge_type;
};

using Adjacency = std::unordered_map<std::string, std::vector<std::string>>;

struct Neighbourhood {
  std::vector<std::string> keys;  // discovery order, each once
  bool fanout_capped = false;
  bool operator==(const Neighbourhood&) const = default;
};

// Every batch of a query of the system's own; a failure to plan or to read
// is Other with the label (the label's own text, then the engine's).
[[nodiscard]] Result<std::vector<arrow::RecordBatch>> collect_query(db::QueryConnection& conn,
                                                                    const std::string& sql,
                                                                    std::string_view scan_label,
                                                                    std::string_view collect_label);

// The rows of collected batches; rows with a null endpoint are skipped.
[[nodiscard]] Result<std::vector<EdgeRow>> collect_edge_rows(
    const std::vector<arrow::RecordBatch>& batches, std::string_view src, std::string_view dst,
    std::optional<std::string_view> type, std::optional<std::string_view> weight);

void add_neighbour(Adjacency& adjacency, const std::string& key, const std::string& neighbour);
Adjacency build_adjacency(const std::vector<EdgeRow>& rows, const EdgeGather& gather);
std::uint64_t effective_hops(const EdgeGather& gather);
std::uint64_t anchor_seed(std::string_view anchor);
Neighbourhood walk_neighbourhood(const Adjacency& adjacency, const std::string& start,
                                 std::uint64_t hops, std::optional<std::uint64_t> fanout,
                                 bool include_start, std::uint64_t state);

// The key an edge gather starts from: the target's own row key, which must
// be given (an empty key is a key). Checked before any edge is read.
[[nodiscard]] Result<std::string_view> edge_gather_anchor(
    const std::optional<std::string>& exclude_key);

[[nodiscard]] Result<std::vector<EdgeRow>> load_edges(const GraphEnv& env,
                                                      const EdgeGather& gather);
[[nodiscard]] Result<Neighbourhood> gather_neighbourhood(const GraphEnv& env,
                                                         const std::string& anchor,
                                                         const EdgeGather& gather);

}  // namespace tavro::pipeline::graph
