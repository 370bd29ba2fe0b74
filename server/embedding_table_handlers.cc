// EmbeddingService GenerateEmbeddings, ImportEmbeddings, RefreshEmbeddings,
// CompactEmbeddings and ExpireVersions: the methods that make, update and
// trim embedding tables. Each converts its request whole before anything is
// read or written, then runs one operation of the local session under the
// caller's tenant. Generation embeds a whole source before it answers: its
// inline job stops once the call does (deadline passed, client gone).

#include <utility>

#include "ai/pipeline/embedding/embedding_generation.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/embedding.pb.h"
#include "wire/convert/embedding_upkeep.h"
#include "wire/convert/job_records.h"
#include "wire/convert/session_requests.h"
#include "wire/error_detail.h"

namespace tavro::server {

namespace {

namespace pb = v1::embedding;

constexpr std::string_view kService = "/tavro.v1.embedding.EmbeddingService/";

}  // namespace

void mount_embedding_table_handlers(ServiceRouter& router,
                                    std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "GenerateEmbeddings"),
      framed<pb::GenerateEmbeddingsRequest, pb::GenerateEmbeddingsResponse>(
          services, "generate_embeddings", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            auto spec = wire::embedding_request_from_wire(request);
            if (!spec) return spec.error();
            if (auto st = pipeline::embedding::check_embedding_columns(*spec); !st)
              return wire::status_with_tavro_error_detail(grpc::StatusCode::INVALID_ARGUMENT,
                                                          st.error().display(), st.error());
            auto table = s.local->generate_embeddings(ctx, std::move(*spec));
            if (!table) return tavro_error_to_status(std::move(table.error()));
            auto out = wire::table_reply_to_wire<pb::GenerateEmbeddingsResponse>(
                wire::generated_table_to_wire(std::move(table->row), table->cache_outcome));
            if (!out) return out.error();
            reply = std::move(*out);
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "RefreshEmbeddings"),
      framed<pb::RefreshEmbeddingsRequest, pb::RefreshEmbeddingsResponse>(
          services, "refresh_embeddings", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            auto refresh = wire::refresh_request_from_wire(request);
            if (!refresh) return refresh.error();
            auto report = s.local->refresh_embeddings(ctx, refresh->table, refresh->deletes);
            if (!report) return tavro_error_to_status(std::move(report.error()));
            reply = wire::clone_embedding_table_ref<pb::RefreshEmbeddingsResponse>(*report);
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "ImportEmbeddings"),
      framed<pb::ImportEmbeddingsRequest, pb::ImportEmbeddingsResponse>(
          services, "import_embeddings", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            auto params = wire::import_embeddings_from_wire(request);
            if (!params) return params.error();
            auto row = s.local->import_embeddings(ctx, *params);
            if (!row) return tavro_error_to_status(std::move(row.error()));
            // An import computes its table every time: nothing is reused.
            auto out = wire::table_reply_to_wire<pb::ImportEmbeddingsResponse>(
                wire::generated_table_to_wire(std::move(*row), job::CacheOutcome::computed()));
            if (!out) return out.error();
            reply = std::move(*out);
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "CompactEmbeddings"),
      framed<pb::CompactEmbeddingsRequest, pb::CompactEmbeddingsResponse>(
          services, "compact_embeddings", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            auto table = wire::compact_request_from_wire(request);
            if (!table) return table.error();
            auto report = s.local->compact_embeddings(ctx, *table);
            if (!report) return tavro_error_to_status(std::move(report.error()));
            reply = wire::clone_embedding_table_ref<pb::CompactEmbeddingsResponse>(*report);
            return grpc::Status::OK;
          }));
  router.set_handler(method_path(kService, "ExpireVersions"),
                     framed<pb::ExpireVersionsRequest, pb::ExpireVersionsResponse>(
                         services, "expire_versions", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto expire = wire::expire_request_from_wire(request);
                           if (!expire) return expire.error();
                           auto report =
                               s.local->expire_versions(ctx, expire->table, expire->before);
                           if (!report) return tavro_error_to_status(std::move(report.error()));
                           reply = wire::expire_result_to_wire(*report);
                           return grpc::Status::OK;
                         }));
}

}  // namespace tavro::server
