// EmbeddingService Search, EncodeQuery and LexicalSearch: read-only
// searches over a source's embedding and lexical tables, and the query
// encoding that turns a text, image or audio query into a search vector. The handler checks the
// request's identity fields and nothing else; k, filter, select, the table and the method are the
// session's to judge, and reach it as sent.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/embedding.pb.h"
#include "wire/convert/session_requests.h"

namespace tavro::server {

namespace {

namespace pb = v1::embedding;

constexpr std::string_view kService = "/tavro.v1.embedding.EmbeddingService/";

// Every batch of the result in one ArrowBatch of the reply.
grpc::Status reply_with_batches(Result<std::vector<arrow::RecordBatch>> batches,
                                v1::ArrowBatch& out) {
  if (!batches) return tavro_error_to_status(std::move(batches.error()));
  auto wire = wire::batches_to_wire(*batches);
  if (!wire) return wire.error();
  out = std::move(*wire);
  return grpc::Status::OK;
}

}  // namespace

void mount_search_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(method_path(kService, "Search"),
                     framed<pb::SearchRequest, pb::SearchResponse>(
                         services, "search", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto params = wire::search_from_wire(request);
                           if (!params) return params.error();
                           return reply_with_batches(s.local->search(ctx, *params),
                                                     *reply.mutable_batch());
                         }));
  router.set_handler(method_path(kService, "EncodeQuery"),
                     framed<pb::EncodeQueryRequest, pb::EncodeQueryResponse>(
                         services, "encode_query", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto params = wire::encode_query_from_wire(request);
                           if (!params) return params.error();
                           auto vector = s.local->encode_query(ctx, *params);
                           if (!vector) return tavro_error_to_status(std::move(vector.error()));
                           reply.mutable_vector()->Assign(vector->begin(), vector->end());
                           return grpc::Status::OK;
                         }));
  router.set_handler(method_path(kService, "LexicalSearch"),
                     framed<pb::LexicalSearchRequest, pb::LexicalSearchResponse>(
                         services, "lexical_search", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto params = wire::lexical_search_from_wire(request);
                           if (!params) return params.error();
                           return reply_with_batches(s.local->lexical_search(ctx, *params),
                                                     *reply.mutable_batch());
                         }));
}

}  // namespace tavro::server
