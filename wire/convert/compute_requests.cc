// The pipeline, embedding and inference requests that become compute jobs.

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "wire/convert/job_records.h"
#include "wire/convert/wire_fields.h"

namespace tavro::wire {

namespace pb = v1::pipeline;
using detail::invalid;
using detail::required;
using detail::take_strings;

namespace {

// The two graph requests share the wire enumerations but not the meaning of
// 0: a propagation runs outward with degree-normalized weights, a structure
// build undirected with uniform weights.
WireResult<job::EdgeDirection> edge_direction_from_wire(int direction, job::EdgeDirection unset) {
  switch (direction) {
    case v1::EDGE_DIRECTION_UNSPECIFIED: return unset;
    case v1::EDGE_DIRECTION_OUT: return job::EdgeDirection::Out;
    case v1::EDGE_DIRECTION_IN: return job::EdgeDirection::In;
    case v1::EDGE_DIRECTION_UNDIRECTED: return job::EdgeDirection::Undirected;
    default: return std::unexpected(invalid("unknown edge direction"));
  }
}

WireResult<job::EdgeWeighting> edge_weighting_from_wire(int weighting, job::EdgeWeighting unset) {
  switch (weighting) {
    case pb::EDGE_WEIGHTING_UNSPECIFIED: return unset;
    case pb::EDGE_WEIGHTING_DEGREE_NORMALIZED: return job::EdgeWeighting::DegreeNormalized;
    case pb::EDGE_WEIGHTING_UNIFORM: return job::EdgeWeighting::Uniform;
    case pb::EDGE_WEIGHTING_EDGE_SIMILARITY: return job::EdgeWeighting::EdgeSimilarity;
    default: return std::unexpected(invalid("unknown propagation weighting"));
  }
}

template <typename Request>
WireResult<job::EdgeSourceRef> graph_of(Request& request) {
  std::optional<std::string> table;
  std::optional<pb::PropagateEdgeSource> source;
  if (request.graph_case() == Request::kEdgeGraphTable)
    table = std::move(*request.mutable_edge_graph_table());
  else if (request.graph_case() == Request::kEdgeSource)
    source = std::move(*request.mutable_edge_source());
  return edge_source_from_wire(std::move(table), std::move(source));
}

}  // namespace

WireResult<job::EdgeSourceRef> edge_source_from_wire(
    std::optional<std::string> edge_graph_table,
    std::optional<pb::PropagateEdgeSource> edge_source) {
  if (edge_graph_table) {
    if (edge_graph_table->empty()) return std::unexpected(invalid("edge_graph_table is empty"));
    return job::EdgeSourceRef{job::NeighborGraphEdges{std::move(*edge_graph_table)}};
  }
  if (!edge_source)
    return std::unexpected(invalid("a graph is required: edge_graph_table or edge_source"));
  auto& s = *edge_source;
  if (s.edge_source().empty()) return std::unexpected(invalid("edge_source is empty"));
  job::RegisteredEdges out;
  out.source_id = std::move(*s.mutable_edge_source());
  out.src_column = s.src_column().empty() ? "src" : std::move(*s.mutable_src_column());
  out.dst_column = s.dst_column().empty() ? "dst" : std::move(*s.mutable_dst_column());
  if (s.has_weight_column()) out.weight_column = std::move(*s.mutable_weight_column());
  return job::EdgeSourceRef{std::move(out)};
}

WireResult<job::NeighborGraph> neighbor_graph_from_wire(pb::BuildNeighborGraphRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  auto cache = cache_policy_from_wire(request.cache());
  if (!cache) return std::unexpected(cache.error());
  job::NeighborGraph out;
  out.source_id = std::move(*request.mutable_source_id());
  if (request.has_embedding_table())
    out.embedding_table = std::move(*request.mutable_embedding_table());
  out.params.k = request.k();
  if (request.has_min_similarity()) out.params.min_similarity = request.min_similarity();
  out.params.mutual = request.mutual();
  out.params.exact = request.exact();
  out.params.self_exclude = true;
  out.params.exact_max_rows = 50000;
  out.params.resolve_keys = true;
  out.cache = *cache;
  return out;
}

WireResult<job::LexicalIndex> lexical_index_from_wire(pb::BuildLexicalIndexRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  job::LexicalIndex out;
  switch (static_cast<int>(request.analyzer())) {
    case pb::LEXICAL_ANALYZER_UNSPECIFIED:
    case pb::LEXICAL_ANALYZER_ENGLISH: out.params.analyzer = job::LexicalAnalyzer::English; break;
    case pb::LEXICAL_ANALYZER_RAW: out.params.analyzer = job::LexicalAnalyzer::Raw; break;
    default: return std::unexpected(invalid("unknown lexical analyzer"));
  }
  out.source_id = std::move(*request.mutable_source_id());
  out.params.columns = take_strings(*request.mutable_columns());
  out.params.key_column = std::move(*request.mutable_key_column());
  return out;
}

WireResult<job::Propagate> propagate_from_wire(pb::PropagateEmbeddingsRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  auto cache = cache_policy_from_wire(request.cache());
  if (!cache) return std::unexpected(cache.error());
  auto graph = graph_of(request);
  if (!graph) return std::unexpected(graph.error());
  job::PropagationOutput output;
  switch (static_cast<int>(request.output())) {
    case pb::PROPAGATION_OUTPUT_UNSPECIFIED:
    case pb::PROPAGATION_OUTPUT_FINAL:
    case pb::PROPAGATION_OUTPUT_JUMPING_KNOWLEDGE:
      if (request.hop_weights_size() > 0)
        return std::unexpected(
            invalid("hop_weights is only read under PROPAGATION_OUTPUT_WEIGHTED_SUM"));
      output.kind = request.output() == pb::PROPAGATION_OUTPUT_JUMPING_KNOWLEDGE
                        ? job::PropagationOutput::Kind::JumpingKnowledge
                        : job::PropagationOutput::Kind::Final;
      break;
    case pb::PROPAGATION_OUTPUT_WEIGHTED_SUM:
      output.kind = job::PropagationOutput::Kind::WeightedSum;
      output.weights.assign(request.hop_weights().begin(), request.hop_weights().end());
      break;
    default: return std::unexpected(invalid("unknown propagation output"));
  }
  job::PropagateRequest out;
  out.source_id = std::move(*request.mutable_source_id());
  out.edge_source = std::move(*graph);
  out.hops = 2;
  out.hop_cap = 3;
  out.alpha = 0.1;
  auto direction = edge_direction_from_wire(request.direction(), job::EdgeDirection::Out);
  if (!direction) return std::unexpected(direction.error());
  out.direction = *direction;
  auto weighting =
      edge_weighting_from_wire(request.weighting(), job::EdgeWeighting::DegreeNormalized);
  if (!weighting) return std::unexpected(weighting.error());
  out.weighting = *weighting;
  out.output = std::move(output);
  if (request.has_embedding_table())
    out.embedding_table = std::move(*request.mutable_embedding_table());
  if (request.has_hops()) out.hops = request.hops();
  if (request.has_alpha()) out.alpha = request.alpha();
  return job::Propagate{std::move(out), *cache};
}

WireResult<job::GraphStructure> structure_from_wire(
    pb::GenerateStructureEmbeddingsRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  auto cache = cache_policy_from_wire(request.cache());
  if (!cache) return std::unexpected(cache.error());
  auto graph = graph_of(request);
  if (!graph) return std::unexpected(graph.error());
  job::StructureRequest out;
  out.source_id = std::move(*request.mutable_source_id());
  out.edge_source = std::move(*graph);
  out.dimensions = 256;
  out.weights = {0.0, 0.0, 1.0, 1.0, 1.0};
  out.beta = 0.0;
  out.sparsity = 3.0;
  out.seed = 0;
  out.hop_cap = 8;
  auto direction = edge_direction_from_wire(request.direction(), job::EdgeDirection::Undirected);
  if (!direction) return std::unexpected(direction.error());
  out.direction = *direction;
  auto weighting = edge_weighting_from_wire(request.weighting(), job::EdgeWeighting::Uniform);
  if (!weighting) return std::unexpected(weighting.error());
  out.weighting = *weighting;
  if (request.has_key_column()) out.key_column = std::move(*request.mutable_key_column());
  if (request.has_dimensions()) out.dimensions = request.dimensions();
  if (request.weights_size() > 0)
    out.weights.assign(request.weights().begin(), request.weights().end());
  if (request.has_beta()) out.beta = request.beta();
  if (request.has_sparsity()) out.sparsity = request.sparsity();
  if (request.has_seed()) out.seed = request.seed();
  return job::GraphStructure{std::move(out), *cache};
}

WireResult<job::AsofKey> asof_key_from_wire(std::optional<pb::AsofKey> key, std::string_view side) {
  if (!key) return std::unexpected(invalid(fmt::format("{} key is required", side)));
  if (key->time().empty())
    return std::unexpected(invalid(fmt::format("{} temporal key `time` is required", side)));
  return job::AsofKey{take_strings(*key->mutable_by()), std::move(*key->mutable_time())};
}

WireResult<job::AsofJoin> asof_join_from_wire(pb::AsofJoinRequest request) {
  if (request.spine().empty()) return std::unexpected(required("spine"));
  if (request.facts().empty()) return std::unexpected(required("facts"));
  // Presence is read before the key is taken: taking it would create it.
  std::optional<pb::AsofKey> left_key, right_key;
  if (request.has_left()) left_key = std::move(*request.mutable_left());
  if (request.has_right()) right_key = std::move(*request.mutable_right());
  auto left = asof_key_from_wire(std::move(left_key), "left");
  if (!left) return std::unexpected(left.error());
  auto right = asof_key_from_wire(std::move(right_key), "right");
  if (!right) return std::unexpected(right.error());
  job::AsofJoin out;
  out.spec.left = std::move(*left);
  out.spec.right = std::move(*right);
  switch (static_cast<int>(request.direction())) {
    case pb::ASOF_DIRECTION_UNSPECIFIED:
    case pb::ASOF_DIRECTION_BACKWARD: out.spec.direction = job::AsofDirection::Backward; break;
    case pb::ASOF_DIRECTION_FORWARD: out.spec.direction = job::AsofDirection::Forward; break;
    case pb::ASOF_DIRECTION_NEAREST: out.spec.direction = job::AsofDirection::Nearest; break;
    default: return std::unexpected(invalid("unknown asof direction"));
  }
  switch (static_cast<int>(request.boundary())) {
    case pb::ASOF_BOUNDARY_UNSPECIFIED:
    case pb::ASOF_BOUNDARY_INCLUSIVE: out.spec.boundary = job::AsofBoundary::Inclusive; break;
    case pb::ASOF_BOUNDARY_EXCLUSIVE: out.spec.boundary = job::AsofBoundary::Exclusive; break;
    default: return std::unexpected(invalid("unknown asof boundary"));
  }
  // The join holds a tolerance as a signed count: a larger one would wrap
  // to a negative limit.
  if (request.has_tolerance() &&
      request.tolerance().limit_case() != pb::AsofTolerance::LIMIT_NOT_SET) {
    const auto& t = request.tolerance();
    const bool steps = t.limit_case() == pb::AsofTolerance::kSteps;
    const std::uint64_t value = steps ? t.steps() : t.duration();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid(fmt::format("asof tolerance {} is out of range", value)));
    out.spec.tolerance = job::AsofTolerance{
        steps ? job::AsofTolerance::Kind::Steps : job::AsofTolerance::Kind::Duration,
        static_cast<std::int64_t>(value)};
  }
  if (request.has_tie_break_column() && !request.tie_break_column().empty())
    out.spec.tie_break = job::AsofTieBreak{job::AsofTieBreak::Kind::ByColumnDesc,
                                           std::move(*request.mutable_tie_break_column())};
  out.spec.project = take_strings(*request.mutable_project());
  out.spine = std::move(*request.mutable_spine());
  out.facts = std::move(*request.mutable_facts());
  return out;
}

namespace {

// The fields an embedding and an inference request both require, in the
// order they are checked.
template <typename Request>
std::optional<grpc::Status> model_run_fields_missing(const Request& request) {
  if (request.source_id().empty()) return required("source_id");
  if (request.model_id().empty()) return required("model_id");
  if (request.key_column().empty()) return required("key_column");
  if (request.columns_size() == 0) return required("columns");
  return std::nullopt;
}

}  // namespace

WireResult<job::EmbeddingRequest> embedding_request_from_wire(
    v1::embedding::GenerateEmbeddingsRequest request) {
  if (auto missing = model_run_fields_missing(request)) return std::unexpected(*missing);
  auto modality = modality_from_wire(request.modality());
  if (!modality) return std::unexpected(modality.error());
  auto cache = cache_policy_from_wire(request.cache());
  if (!cache) return std::unexpected(cache.error());
  job::EmbeddingRequest out;
  out.source_id = std::move(*request.mutable_source_id());
  out.model_id = std::move(*request.mutable_model_id());
  out.columns = take_strings(*request.mutable_columns());
  out.key_column = std::move(*request.mutable_key_column());
  out.modality = *modality;
  if (request.has_dimensions()) out.dimensions = request.dimensions();
  out.cache = *cache;
  return out;
}

WireResult<job::Infer> infer_from_wire(v1::inference::InferRequest request) {
  if (auto missing = model_run_fields_missing(request)) return std::unexpected(*missing);
  auto task = task_from_wire(request.task());
  if (!task) return std::unexpected(task.error());
  auto cache = cache_policy_from_wire(request.cache());
  if (!cache) return std::unexpected(cache.error());
  job::Infer out;
  out.source_id = std::move(*request.mutable_source_id());
  out.model_id = std::move(*request.mutable_model_id());
  out.task = *task;
  out.content_columns = take_strings(*request.mutable_columns());
  out.key_column = std::move(*request.mutable_key_column());
  out.cache = *cache;
  return out;
}

}  // namespace tavro::wire
