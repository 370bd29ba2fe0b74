// PipelineService BuildLexicalIndex, AsofJoin and the graph methods
// (BuildNeighborGraph, PropagateEmbeddings, GenerateStructureEmbeddings):
// each runs one inline job of the caller's tenant to the end and answers
// with the table it produced, the graph methods with its cache outcome. The request is converted
// whole before the catalog is touched; column names are the job's to check.
// AssembleContext answers with the context set itself (keys, aggregate,
// rows) and writes nothing. Recompute replays a derived table (with
// cascade, its dependents too) as the caller and answers with every replay
// and every dependent.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/pipeline.pb.h"
#include "wire/convert/context_requests.h"
#include "wire/convert/conversions.h"
#include "wire/convert/job_records.h"
#include "wire/convert/recompute_records.h"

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

// As reply_with_table, with the cache outcome: computed, or the earlier
// table a cache use returned.
template <typename Reply>
grpc::Status reply_with_graph_table(Result<compute::ReadBackTable> table, Reply& reply) {
  if (!table) return tavro_error_to_status(std::move(table.error()));
  auto out = wire::table_reply_to_wire<Reply>(wire::table_summary_to_wire(std::move(table->row)));
  if (!out) return out.error();
  reply = std::move(*out);
  *reply.mutable_cache_outcome() = wire::cache_outcome_to_wire(table->cache_outcome);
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
  router.set_handler(method_path(kService, "BuildNeighborGraph"),
                     framed<pb::BuildNeighborGraphRequest, pb::BuildNeighborGraphResponse>(
                         services, "build_neighbor_graph", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto spec = wire::neighbor_graph_from_wire(request);
                           if (!spec) return spec.error();
                           return reply_with_graph_table(
                               s.local->build_neighbor_graph(ctx, std::move(*spec)), reply);
                         }));
  router.set_handler(method_path(kService, "PropagateEmbeddings"),
                     framed<pb::PropagateEmbeddingsRequest, pb::PropagateEmbeddingsResponse>(
                         services, "propagate_embeddings", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto spec = wire::propagate_from_wire(request);
                           if (!spec) return spec.error();
                           return reply_with_graph_table(
                               s.local->propagate_embeddings(ctx, std::move(*spec)), reply);
                         }));
  router.set_handler(
      method_path(kService, "GenerateStructureEmbeddings"),
      framed<pb::GenerateStructureEmbeddingsRequest, pb::GenerateStructureEmbeddingsResponse>(
          services, "generate_structure_embeddings", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            auto spec = wire::structure_from_wire(request);
            if (!spec) return spec.error();
            return reply_with_graph_table(
                s.local->generate_structure_embeddings(ctx, std::move(*spec)), reply);
          }));
  router.set_handler(method_path(kService, "AssembleContext"),
                     framed<pb::AssembleContextRequest, pb::AssembleContextResponse>(
                         services, "assemble_context", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto spec = wire::assemble_context_from_wire(request);
                           if (!spec) return spec.error();
                           auto context = s.local->assemble_context(ctx, *spec);
                           if (!context) return tavro_error_to_status(std::move(context.error()));
                           auto out = wire::context_set_reply_to_wire(std::move(*context));
                           if (!out) return out.error();
                           reply = std::move(*out);
                           return grpc::Status::OK;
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
  router.set_handler(method_path(kService, "Recompute"),
                     framed<pb::RecomputeRequest, pb::RecomputeResponse>(
                         services, "recompute", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto args = wire::recompute_from_wire(request);
                           if (!args) return args.error();
                           auto report = s.local->recompute(ctx, args->table, args->cascade);
                           if (!report) return tavro_error_to_status(std::move(report.error()));
                           reply = wire::recompute_reply_to_wire(*report);
                           return grpc::Status::OK;
                         }));
}

}  // namespace tavro::server
