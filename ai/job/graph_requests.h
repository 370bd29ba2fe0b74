#pragma once

// The request records of three inline job kinds: a propagation of embeddings
// over a graph (PropagateRequest), structure embeddings computed from a graph
// (StructureRequest) and an as-of join of a spine table with a facts table
// (AsofJoinSpec). They are stored inside jobs.spec; what the values mean when
// a propagation, a structure build or a join runs belongs to the operations
// that run them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/store/manifest/descriptor.h"

namespace tavro::job {

// The enumerations and the edge source are the producing descriptor's own
// types (a produced table records what its job asked for); the names below
// are the job spec's, which differ from the descriptor's.
using store::AsofBoundary;
using store::AsofDirection;
using store::AsofTolerance;
using store::EdgeDirection;
using store::EdgeWeighting;
using EdgeSourceRef = store::EdgeSourceBinding;
using NeighborGraphEdges = store::EdgeSourceBinding::NeighborGraph;
using RegisteredEdges = store::EdgeSourceBinding::Registered;

inline constexpr std::array<std::string_view, 2> kEdgeSourceRefNames = {"NeighborGraph",
                                                                        "Registered"};
inline constexpr std::array<std::string_view, 3> kEdgeDirectionNames = {"Out", "In", "Undirected"};
inline constexpr std::array<std::string_view, 3> kEdgeWeightingNames = {
    "Uniform", "DegreeNormalized", "EdgeSimilarity"};

// The readout of a propagation; WeightedSum carries one weight per hop.
struct PropagationOutput {
  enum class Kind : std::uint8_t { Final, JumpingKnowledge, WeightedSum };
  Kind kind = Kind::Final;
  std::vector<double> weights;  // WeightedSum only
  bool operator==(const PropagationOutput&) const = default;
};
inline constexpr std::array<std::string_view, 3> kPropagationOutputNames = {
    "Final", "JumpingKnowledge", "WeightedSum"};

struct PropagateRequest {
  std::string source_id;
  std::optional<std::string> embedding_table;
  EdgeSourceRef edge_source;
  EdgeDirection direction = EdgeDirection::Out;
  std::uint64_t hops = 0;
  std::uint64_t hop_cap = 0;
  EdgeWeighting weighting = EdgeWeighting::Uniform;
  double alpha = 0;
  PropagationOutput output;
  bool operator==(const PropagateRequest&) const = default;
};

struct StructureRequest {
  std::string source_id;
  std::optional<std::string> key_column;
  EdgeSourceRef edge_source;
  EdgeDirection direction = EdgeDirection::Out;
  EdgeWeighting weighting = EdgeWeighting::Uniform;
  std::uint64_t dimensions = 0;
  std::vector<double> weights;
  double beta = 0;
  double sparsity = 0;
  std::uint64_t seed = 0;
  std::uint64_t hop_cap = 0;
  bool operator==(const StructureRequest&) const = default;
};

struct AsofKey {
  std::vector<std::string> by;  // equality key columns
  std::string time;             // the temporal key column
  bool operator==(const AsofKey&) const = default;
};

inline constexpr std::array<std::string_view, 3> kAsofDirectionNames = {"Backward", "Forward",
                                                                        "Nearest"};
inline constexpr std::array<std::string_view, 2> kAsofBoundaryNames = {"Inclusive", "Exclusive"};
inline constexpr std::array<std::string_view, 2> kAsofToleranceNames = {"Duration", "Steps"};

// Among facts at one instant: take the largest value of a column, or refuse.
struct AsofTieBreak {
  enum class Kind : std::uint8_t { ByColumnDesc, Error };
  Kind kind = Kind::Error;
  std::string column;  // ByColumnDesc only
  bool operator==(const AsofTieBreak&) const = default;
};
inline constexpr std::array<std::string_view, 2> kAsofTieBreakNames = {"ByColumnDesc", "Error"};

struct AsofJoinSpec {
  AsofKey left;   // keys on the spine side
  AsofKey right;  // keys on the facts side
  AsofDirection direction = AsofDirection::Backward;
  AsofBoundary boundary = AsofBoundary::Inclusive;
  std::optional<AsofTolerance> tolerance;
  AsofTieBreak tie_break;
  std::vector<std::string> project;  // the facts columns carried into the result
  bool operator==(const AsofJoinSpec&) const = default;
};

}  // namespace tavro::job
