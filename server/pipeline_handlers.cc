// PipelineService BuildLexicalIndex and AsofJoin: each runs one inline job
// of the caller's tenant to the end and answers with the table it
// produced. The request is converted whole before the catalog is touched;
// column names are the job's to check.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/pipeline.pb.h"
#include "wire/convert/job_records.h"

namespace tavro::server {

namespace {

namespace pb = v1::pipeline;

constexpr std::string_view kService = "/tavro.v1.pipeline.PipelineService/";

// The produced table as the reply: every table reply carries the fields of
// the table summary under the same numbers; no cache outcome.
template <typename Reply>
grpc::Status reply_with_table(Result<catalog::ResultTableRow> row, Reply& reply) {
  if (!row) return tavro_error_to_status(std::move(row.error()));
  auto out = wire::table_reply_to_wire<Reply>(wire::table_summary_to_wire(std::move(*row)));
  if (!out) return out.error();
  reply = std::move(*out);
  return grpc::Status::OK;
}

}  // namespace

void mount_pipeline_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(method_path(kService, "BuildLexicalIndex"),
                     framed<pb::BuildLexicalIndexRequest, pb::BuildLexicalIndexResponse>(
                         services, "build_lexical_index", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto index = wire::lexical_index_from_wire(request);
                           if (!index) return index.error();
                           return reply_with_table(
                               s.local->build_lexical_index(ctx, std::move(index->source_id),
                                                            std::move(index->params)),
                               reply);
                         }));
  router.set_handler(method_path(kService, "AsofJoin"),
                     framed<pb::AsofJoinRequest, pb::AsofJoinResponse>(
                         services, "asof_join", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto join = wire::asof_join_from_wire(request);
                           if (!join) return join.error();
                           return reply_with_table(
                               s.local->asof_join(ctx, std::move(join->spine),
                                                  std::move(join->facts), std::move(join->spec)),
                               reply);
                         }));
}

}  // namespace tavro::server
