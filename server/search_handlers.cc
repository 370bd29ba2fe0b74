// EmbeddingService Search and LexicalSearch: read-only searches over a
// source's embedding and lexical tables. The handler checks the request's
// identity fields and nothing else; k, filter, select, the table and the
// method are the session's to judge, and reach it as sent.

#include <utility>

#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/embedding.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::server {

namespace {

namespace pb = v1::embedding;

constexpr std::string_view kService = "/tavro.v1.embedding.EmbeddingService/";

std::vector<std::string> strings_from_wire(
    const google::protobuf::RepeatedPtrField<std::string>& values) {
  return {values.begin(), values.end()};
}

// The search request as the session takes it: "source_id is required",
// then "query (query_vector or row_key) is required". A row key names a
// stored vector, which this build cannot look up: Unimplemented.
std::expected<ai::SessionSearchRequest, grpc::Status> search_request_from_wire(
    const pb::SearchRequest& wire) {
  if (wire.source_id().empty()) return std::unexpected(required_field_refusal("source_id"));
  switch (wire.query_case()) {
    case pb::SearchRequest::kQueryVector: break;
    case pb::SearchRequest::kRowKey:
      return std::unexpected(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                       "a search by row_key is not available in this build: send query_vector"));
    case pb::SearchRequest::QUERY_NOT_SET:
      return std::unexpected(invalid_argument("query (query_vector or row_key) is required"));
  }
  ai::SessionSearchRequest out;
  out.source_id = wire.source_id();
  out.query.assign(wire.query_vector().values().begin(), wire.query_vector().values().end());
  out.k = wire.k();
  if (wire.has_filter()) out.filter = wire.filter();
  out.select = strings_from_wire(wire.select());
  if (wire.has_embedding_table()) out.embedding_table = wire.embedding_table();
  // No method: the table's configured search.
  if (wire.has_method()) {
    if (wire.method().kind_case() == v1::SearchMethod::kExact)
      out.method.exact = true;
    else if (wire.method().kind_case() == v1::SearchMethod::kAnnOversample)
      out.method.oversample = wire.method().ann_oversample();
  }
  return out;
}

ai::SessionLexicalSearchRequest lexical_search_request_from_wire(
    const pb::LexicalSearchRequest& wire) {
  ai::SessionLexicalSearchRequest out;
  out.source_id = wire.source_id();
  out.text = wire.text();
  out.k = wire.k();
  if (wire.has_filter()) out.filter = wire.filter();
  out.select = strings_from_wire(wire.select());
  if (wire.has_lexical_table()) out.lexical_table = wire.lexical_table();
  return out;
}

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
                           auto params = search_request_from_wire(request);
                           if (!params) return params.error();
                           return reply_with_batches(s.local->search(ctx, *params),
                                                     *reply.mutable_batch());
                         }));
  router.set_handler(
      method_path(kService, "LexicalSearch"),
      framed<pb::LexicalSearchRequest, pb::LexicalSearchResponse>(
          services, "lexical_search", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) {
            if (request.source_id().empty()) return required_field_refusal("source_id");
            return reply_with_batches(
                s.local->lexical_search(ctx, lexical_search_request_from_wire(request)),
                *reply.mutable_batch());
          }));
}

}  // namespace tavro::server
