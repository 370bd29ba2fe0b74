#pragma once

// Conversions of the requests that become one local-session operation (a
// search, an import, a mutable table, an evaluation read) and of the rows
// such an operation answers. Each checks the request's fields in the order
// given beside it and answers the first failure: InvalidArgument with the
// quoted text and no details. The request's tenant_id is never read: the
// caller's session decides the tenant.

#include <optional>
#include <string>

#include "ai/compute/embedding_import.h"
#include "ai/session/local_session.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/eval_rows.h"
#include "db/mutable/mutable_table.h"
#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/embedding.pb.h"
#include "tavro/v1/eval.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

// "source_id is required", then "query (query_vector or row_key) is
// required". A row key is carried as it is: whether it names a row is the
// session's question. No method, or one that names no kind, is the table's
// configured search; an ANN method carries its oversample factor.
WireResult<ai::SessionSearchRequest> search_from_wire(v1::embedding::SearchRequest request);
// "source_id is required"; every other field as sent.
WireResult<ai::SessionLexicalSearchRequest> lexical_search_from_wire(
    v1::embedding::LexicalSearchRequest request);
// "model_id is required", then "modality must be specified" (0 or unknown),
// then the input: "input (text or data) is required", "text is required",
// "data is required", "IMAGE/AUDIO modality requires data input, got text",
// "TEXT modality requires text input, got data".
WireResult<ai::EncodeQueryParams> encode_query_from_wire(v1::embedding::EncodeQueryRequest request);

// "source_id is required", "model_id is required", "vectors_url is
// required", "key_column is required", then "dimensions must be greater
// than 0".
WireResult<compute::ImportEmbeddings> import_embeddings_from_wire(
    v1::embedding::ImportEmbeddingsRequest request);
// "eval_run_id is required".
WireResult<std::string> eval_per_query_from_wire(v1::eval::EvalPerQueryRequest request);
v1::eval::PerQueryRow per_query_row_to_wire(catalog::EvalPerQueryRow row);
// "definition is required", then the definition's own refusals, stamped
// with the caller's tenant.
WireResult<store::MutableTableDefinition> create_mutable_table_from_wire(
    const v1::catalog::CreateMutableTableRequest& request, std::optional<TenantId> tenant);

}  // namespace tavro::wire
