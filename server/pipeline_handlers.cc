// PipelineService BuildLexicalIndex and AsofJoin: each runs one inline job
// of the caller's tenant to the end and answers with the table it
// produced. The request is converted whole before the catalog is touched;
// column names are the job's to check.

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/pipeline.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::server {

namespace {

namespace pb = v1::pipeline;

constexpr std::string_view kService = "/tavro.v1.pipeline.PipelineService/";

template <typename T>
using Converted = std::expected<T, grpc::Status>;

std::vector<std::string> strings_from_wire(
    const google::protobuf::RepeatedPtrField<std::string>& values) {
  return {values.begin(), values.end()};
}

// The produced table as the reply: every table reply carries the fields of
// the table summary under the same numbers; no cache outcome.
template <typename Reply>
grpc::Status reply_with_table(Result<catalog::ResultTableRow> row, Reply& reply) {
  if (!row) return tavro_error_to_status(std::move(row.error()));
  if (!reply.ParseFromString(wire::table_summary_to_wire(std::move(*row)).SerializeAsString()))
    return grpc::Status(grpc::StatusCode::INTERNAL, "table summary does not fit the reply");
  return grpc::Status::OK;
}

Converted<job::BuildLexicalIndex> lexical_index_request_from_wire(
    const pb::BuildLexicalIndexRequest& wire) {
  if (wire.source_id().empty()) return std::unexpected(required_field_refusal("source_id"));
  job::BuildLexicalIndex out;
  switch (static_cast<int>(wire.analyzer())) {
    case pb::LEXICAL_ANALYZER_UNSPECIFIED:
    case pb::LEXICAL_ANALYZER_ENGLISH: out.analyzer = store::LexicalAnalyzer::English; break;
    case pb::LEXICAL_ANALYZER_RAW: out.analyzer = store::LexicalAnalyzer::Raw; break;
    default: return std::unexpected(invalid_argument("unknown lexical analyzer"));
  }
  out.columns = strings_from_wire(wire.columns());
  out.key_column = wire.key_column();
  return out;
}

// "left key is required", "left temporal key `time` is required".
Converted<job::AsofKey> asof_key_from_wire(bool present, const pb::AsofKey& wire,
                                           std::string_view side) {
  if (!present) return std::unexpected(invalid_argument(std::string(side) + " key is required"));
  if (wire.time().empty())
    return std::unexpected(
        invalid_argument(std::string(side) + " temporal key `time` is required"));
  return job::AsofKey{strings_from_wire(wire.by()), wire.time()};
}

Converted<job::AsofJoinSpec> asof_join_request_from_wire(const pb::AsofJoinRequest& wire) {
  if (wire.spine().empty()) return std::unexpected(required_field_refusal("spine"));
  if (wire.facts().empty()) return std::unexpected(required_field_refusal("facts"));
  job::AsofJoinSpec out;
  auto left = asof_key_from_wire(wire.has_left(), wire.left(), "left");
  if (!left) return std::unexpected(left.error());
  auto right = asof_key_from_wire(wire.has_right(), wire.right(), "right");
  if (!right) return std::unexpected(right.error());
  out.left = std::move(*left);
  out.right = std::move(*right);
  switch (static_cast<int>(wire.direction())) {
    case pb::ASOF_DIRECTION_UNSPECIFIED:
    case pb::ASOF_DIRECTION_BACKWARD: out.direction = store::AsofDirection::Backward; break;
    case pb::ASOF_DIRECTION_FORWARD: out.direction = store::AsofDirection::Forward; break;
    case pb::ASOF_DIRECTION_NEAREST: out.direction = store::AsofDirection::Nearest; break;
    default: return std::unexpected(invalid_argument("unknown asof direction"));
  }
  switch (static_cast<int>(wire.boundary())) {
    case pb::ASOF_BOUNDARY_UNSPECIFIED:
    case pb::ASOF_BOUNDARY_INCLUSIVE: out.boundary = store::AsofBoundary::Inclusive; break;
    case pb::ASOF_BOUNDARY_EXCLUSIVE: out.boundary = store::AsofBoundary::Exclusive; break;
    default: return std::unexpected(invalid_argument("unknown asof boundary"));
  }
  if (wire.has_tie_break_column() && !wire.tie_break_column().empty())
    out.tie_break =
        job::AsofTieBreak{job::AsofTieBreak::Kind::ByColumnDesc, wire.tie_break_column()};
  // The join holds a tolerance as a signed count: a larger one would wrap
  // to a negative limit.
  if (wire.has_tolerance() && wire.tolerance().limit_case() != pb::AsofTolerance::LIMIT_NOT_SET) {
    const auto& t = wire.tolerance();
    const bool steps = t.limit_case() == pb::AsofTolerance::kSteps;
    const std::uint64_t value = steps ? t.steps() : t.duration();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(
          invalid_argument(fmt::format("asof tolerance {} is out of range", value)));
    out.tolerance = store::AsofTolerance{
        steps ? store::AsofTolerance::Kind::Steps : store::AsofTolerance::Kind::Duration,
        static_cast<std::int64_t>(value)};
  }
  out.project = strings_from_wire(wire.project());
  return out;
}

}  // namespace

void mount_pipeline_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "BuildLexicalIndex"),
      framed<pb::BuildLexicalIndexRequest, pb::BuildLexicalIndexResponse>(
          services, "build_lexical_index", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            auto params = lexical_index_request_from_wire(request);
            if (!params) return params.error();
            return reply_with_table(
                s.local->build_lexical_index(ctx, request.source_id(), std::move(*params)), reply);
          }));
  router.set_handler(
      method_path(kService, "AsofJoin"),
      framed<pb::AsofJoinRequest, pb::AsofJoinResponse>(
          services, "asof_join", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            auto spec = asof_join_request_from_wire(request);
            if (!spec) return spec.error();
            return reply_with_table(
                s.local->asof_join(ctx, request.spine(), request.facts(), std::move(*spec)), reply);
          }));
}

}  // namespace tavro::server
