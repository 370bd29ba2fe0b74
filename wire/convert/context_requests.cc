#include "wire/convert/context_requests.h"

#include <utility>

namespace tavro::wire {

namespace ctx = pipeline::context;

WireResult<ctx::ContextSetRequest> assemble_context_from_wire(
    v1::pipeline::AssembleContextRequest request) {
  const auto refuse = [](std::string text) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text)));
  };
  if (request.source_id().empty()) return refuse("source_id is required");
  ctx::ContextSetRequest out;
  switch (static_cast<int>(request.aggregator())) {
    case 0:
    case 1: out.aggregator = ctx::SetAggregator::Mean; break;
    case 2: out.aggregator = ctx::SetAggregator::Sum; break;
    case 3: out.aggregator = ctx::SetAggregator::Max; break;
    default: return refuse("unknown set aggregator");
  }
  std::optional<v1::EdgeGather> edges;
  if (request.has_edges()) edges = std::move(*request.mutable_edges());
  auto gather = edge_gather_from_wire(std::move(edges));
  if (!gather) return std::unexpected(std::move(gather.error()));
  using S = ctx::ContextCandidateSource;
  if (!*gather)
    out.candidate_source = {S::Ann{request.k()}};
  else if (request.hybrid())
    out.candidate_source = {S::Hybrid{request.k(), ctx::gather_from_wire_record(**gather),
                                      store::CandidateMerge::Union}};
  else
    out.candidate_source = {S::Edges{ctx::gather_from_wire_record(**gather)}};
  out.source_id = std::move(*request.mutable_source_id());
  out.query.assign(request.query().begin(), request.query().end());
  for (auto& c : *request.mutable_value_columns()) out.value_columns.push_back(std::move(c));
  if (request.has_exclude_key()) out.exclude_key = std::move(*request.mutable_exclude_key());
  if (request.has_split()) out.split = std::move(*request.mutable_split());
  out.exclude_self = request.has_exclude_self() ? request.exclude_self() : true;
  return out;
}

WireResult<v1::pipeline::AssembleContextResponse> context_set_reply_to_wire(
    ctx::AssembledContext context) {
  v1::pipeline::AssembleContextResponse out;
  if (context.vector)
    out.mutable_aggregate()->mutable_values()->Add(context.vector->begin(), context.vector->end());
  out.set_pooled_count(context.key_count);
  for (auto& k : context.keys) out.add_context_keys(std::move(k));
  if (!context.rows.empty()) {
    auto rows = batches_to_wire(context.rows);
    if (!rows) return std::unexpected(std::move(rows.error()));
    *out.mutable_rows() = std::move(*rows);
  }
  out.set_candidate_source(std::move(context.source));
  return out;
}

}  // namespace tavro::wire
