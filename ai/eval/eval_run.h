#pragma once

// What every evaluation run shares: the parts of the AI session it runs
// on, how it reads its golden table, how it finds the catalog id of the
// model it names, and how it records itself (the run row and its per-query
// rows, written together or not at all).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/catalog.h"
#include "db/catalog/repo/eval_rows.h"
#include "db/config/model_task.h"
#include "platform/arrow/arrow.h"

namespace tavro::db {
class Session;
}

namespace tavro::store {
class ResultStore;
}

namespace tavro::eval {

enum class GoldenModality;

// One golden query's content turned into a vector by the named model:
// text for the text modality, the encoded bytes otherwise.
using QueryEncoder = std::function<Result<std::vector<float>>(
    GoldenModality modality, std::string_view model, std::string_view content)>;

// A model run over every row of a source: `_row_id` (the key column's value
// as text), `_status` ("ok" or "error") and the task's output column.
using InferenceRunner = std::function<Result<std::vector<arrow::RecordBatch>>(
    std::string_view model, config::ModelTask task, std::string_view source_id,
    const std::vector<std::string>& content_columns, std::string_view key_column)>;

// What an evaluation runs on, for one request's tenant (none: the shared
// rows only). The AI session builds one and calls down; the retrieval and
// inference evaluations also need the store and the two model steps.
struct EvalContext {
  catalog::Catalog catalog;
  std::shared_ptr<db::Session> db_session;
  std::optional<TenantId> tenant;
  std::shared_ptr<store::ResultStore> store = {};
  QueryEncoder encode = {};
  InferenceRunner run_inference = {};
};

inline TavroError eval_error(std::string text) {
  return TavroError::Eval{std::move(text)};
}

// A statement of the evaluation's own over the golden table, on a
// connection for the request's tenant that reads names as the client's own
// connections do: a bare table name is one of the system's tables.
[[nodiscard]] Result<std::vector<arrow::RecordBatch>> run_golden_statement(const EvalContext& ctx,
                                                                           std::string_view sql);

// The schema of a table as the request's client would name it: that of the
// first batch of SELECT * ... LIMIT 0, or of the planned statement when it
// yields no batch.
[[nodiscard]] Result<arrow::SchemaPtr> table_schema(const EvalContext& ctx, std::string_view table);

// The catalog model_id of the model registered under `reference` as the
// request's tenant sees it (its own row first, then the highest version);
// Eval "Model '{}' not registered in catalog" when there is none.
[[nodiscard]] Result<std::string> registered_model_id(const EvalContext& ctx,
                                                      std::string_view reference);

// The run row and its per-query rows in one catalog transaction, for the
// request's tenant: a run is never left completed without its rows.
[[nodiscard]] Status record_run(const EvalContext& ctx, const catalog::EvalRunRow& run,
                                const std::vector<catalog::EvalPerQueryRow>& rows);

}  // namespace tavro::eval
