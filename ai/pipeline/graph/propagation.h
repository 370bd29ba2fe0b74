#pragma once

// Multi-hop propagation of vectors over a graph, and the two job kinds that
// run it: `propagate` (seeds are an embedding table's vectors) and
// `graph_structure` (seeds are structural seeds of the graph's endpoints).
//
// The run materialises the adjacency once as a working table (edge weights
// sanitised, edges filtered, oriented, restricted to the nodes, parallel
// edges collapsed to their largest weight, one self-loop per node). Block 0
// is computed from the seeds; each hop is one query over the adjacency
// joined with the previous block's state on the neighbour, ordered by
// (group, neighbour), folded by this module in f64 into the next block,
// which is written as a working table of its own unless it is the last. The
// last block is read out, narrowed to f32, checked finite and written as an
// embedding table. Working tables never outlive the run: each is aborted
// (row failed, objects deleted) as soon as the next exists, and on every
// failure or cancellation.

#include <optional>
#include <string>
#include <vector>

#include "ai/job/job_spec.h"
#include "ai/pipeline/graph/graph_env.h"
#include "ai/pipeline/graph/graph_readout.h"

namespace tavro::pipeline::graph {

// The record the row of an input anchors a result to, for an edge source:
// a neighbour graph by its content, a registered source by the instant it
// was read.
[[nodiscard]] Result<store::InputAnchor> pin_propagation_input(const GraphEnv& env,
                                                               const job::EdgeSourceRef& edges);

struct PropagationRun {
  std::string source_id;  // the output's source, and its rows' prefix in errors
  job::EdgeSourceRef edge_source;
  job::EdgeDirection direction = job::EdgeDirection::Out;
  job::EdgeWeighting weighting = job::EdgeWeighting::Uniform;
  double alpha = 0;
  std::uint64_t hops = 1;  // 0 reads block 0 out directly
  std::uint64_t dims = 0;
  BlockReadout readout;
  // The seeds: the embedding table's vectors (its nodes are its rows), or
  // structural seeds of the edges' endpoints.
  std::optional<catalog::ResultTableRow> node_table;
  std::optional<SeedSpec> seed;
  std::string table_prefix;
  std::vector<store::InputAnchor> anchors;
  store::ProducingDescriptor descriptor;
};

[[nodiscard]] Result<catalog::ResultTableRow> run_propagation(const GraphEnv& env,
                                                              const PropagationRun& run);

// The job kinds, under the tenant current when called.
[[nodiscard]] Result<GraphTable> run_propagate_job(const GraphEnv& env, const job::Propagate& spec);
[[nodiscard]] Result<GraphTable> run_structure_job(const GraphEnv& env,
                                                   const job::GraphStructure& spec);

}  // namespace tavro::pipeline::graph
