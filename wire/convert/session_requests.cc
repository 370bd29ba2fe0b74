// The requests that become one local-session operation.

#include <utility>

#include "wire/convert/catalog_records.h"
#include "wire/convert/session_requests.h"
#include "wire/convert/wire_fields.h"

namespace tavro::wire {

namespace pb = v1::embedding;
using detail::required;
using detail::take_strings;

WireResult<ai::SessionSearchRequest> search_from_wire(pb::SearchRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  ai::SessionSearchRequest out;
  switch (request.query_case()) {
    case pb::SearchRequest::kQueryVector:
      out.query.assign(request.query_vector().values().begin(),
                       request.query_vector().values().end());
      break;
    case pb::SearchRequest::kRowKey: out.row_key = std::move(*request.mutable_row_key()); break;
    case pb::SearchRequest::QUERY_NOT_SET:
      return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                          "query (query_vector or row_key) is required"));
  }
  out.source_id = std::move(*request.mutable_source_id());
  out.k = request.k();
  if (request.has_filter()) out.filter = std::move(*request.mutable_filter());
  out.select = take_strings(*request.mutable_select());
  if (request.has_embedding_table())
    out.embedding_table = std::move(*request.mutable_embedding_table());
  if (request.has_method()) {
    if (request.method().kind_case() == v1::SearchMethod::kExact)
      out.method.exact = true;
    else if (request.method().kind_case() == v1::SearchMethod::kAnnOversample)
      out.method.oversample = request.method().ann_oversample();
  }
  return out;
}

namespace {

grpc::Status invalid(std::string text) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

// The input of a query after its modality is known.
WireResult<decltype(ai::EncodeQueryParams::input)> encode_input_from_wire(
    pb::EncodeQueryRequest& request, ai::EncodeQueryParams::Modality modality) {
  const bool text_modality = modality == ai::EncodeQueryParams::Modality::Text;
  switch (request.input_case()) {
    case pb::EncodeQueryRequest::INPUT_NOT_SET:
      return std::unexpected(invalid("input (text or data) is required"));
    case pb::EncodeQueryRequest::kText:
      if (!text_modality)
        return std::unexpected(invalid("IMAGE/AUDIO modality requires data input, got text"));
      if (request.text().empty()) return std::unexpected(invalid("text is required"));
      return ai::EncodeQueryParams::Text{std::move(*request.mutable_text())};
    case pb::EncodeQueryRequest::kData:
      if (text_modality)
        return std::unexpected(invalid("TEXT modality requires text input, got data"));
      if (request.data().empty()) return std::unexpected(invalid("data is required"));
      return ai::EncodeQueryParams::Bytes{std::move(*request.mutable_data())};
  }
  return std::unexpected(invalid("input (text or data) is required"));
}

}  // namespace

WireResult<ai::EncodeQueryParams> encode_query_from_wire(pb::EncodeQueryRequest request) {
  if (request.model_id().empty()) return std::unexpected(required("model_id"));
  ai::EncodeQueryParams out;
  switch (request.modality()) {
    case pb::MODALITY_TEXT: out.modality = ai::EncodeQueryParams::Modality::Text; break;
    case pb::MODALITY_IMAGE: out.modality = ai::EncodeQueryParams::Modality::Image; break;
    case pb::MODALITY_AUDIO: out.modality = ai::EncodeQueryParams::Modality::Audio; break;
    default: return std::unexpected(invalid("modality must be specified"));
  }
  auto input = encode_input_from_wire(request, out.modality);
  if (!input) return std::unexpected(std::move(input.error()));
  out.input = std::move(*input);
  out.model_id = std::move(*request.mutable_model_id());
  if (request.has_dimensions()) out.dimensions = request.dimensions();
  return out;
}

WireResult<ai::SessionLexicalSearchRequest> lexical_search_from_wire(
    pb::LexicalSearchRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  ai::SessionLexicalSearchRequest out;
  out.source_id = std::move(*request.mutable_source_id());
  out.text = std::move(*request.mutable_text());
  out.k = request.k();
  if (request.has_filter()) out.filter = std::move(*request.mutable_filter());
  out.select = take_strings(*request.mutable_select());
  if (request.has_lexical_table()) out.lexical_table = std::move(*request.mutable_lexical_table());
  return out;
}

WireResult<compute::ImportEmbeddings> import_embeddings_from_wire(
    pb::ImportEmbeddingsRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  if (request.model_id().empty()) return std::unexpected(required("model_id"));
  if (request.vectors_url().empty()) return std::unexpected(required("vectors_url"));
  if (request.key_column().empty()) return std::unexpected(required("key_column"));
  if (request.dimensions() == 0)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "dimensions must be greater than 0"));
  compute::ImportEmbeddings out;
  out.source_id = std::move(*request.mutable_source_id());
  out.model_id = std::move(*request.mutable_model_id());
  out.vectors_url = std::move(*request.mutable_vectors_url());
  out.key_column = std::move(*request.mutable_key_column());
  out.text_columns = take_strings(*request.mutable_text_columns());
  out.dimensions = request.dimensions();
  return out;
}

WireResult<std::string> eval_per_query_from_wire(v1::eval::EvalPerQueryRequest request) {
  if (request.eval_run_id().empty()) return std::unexpected(required("eval_run_id"));
  return std::move(*request.mutable_eval_run_id());
}

v1::eval::PerQueryRow per_query_row_to_wire(catalog::EvalPerQueryRow row) {
  v1::eval::PerQueryRow out;
  out.set_eval_run_id(std::move(row.eval_run_id));
  out.set_query_id(std::move(row.query_id));
  out.set_cohorts(std::move(row.cohorts));
  out.set_metrics(std::move(row.metrics));
  return out;
}

WireResult<store::MutableTableDefinition> create_mutable_table_from_wire(
    const v1::catalog::CreateMutableTableRequest& request, std::optional<TenantId> tenant) {
  if (!request.has_definition()) return std::unexpected(required("definition"));
  return mutable_definition_from_wire(request.definition(), std::move(tenant));
}

}  // namespace tavro::wire
