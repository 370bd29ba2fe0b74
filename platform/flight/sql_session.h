#pragma once

// What the Flight SQL layer asks of the query engine beyond query_arrow:
// describing a statement without running it, running it with bound
// parameters, and the schema of a table. The only file of this layer that
// sees DuckDB's API is sql_session.cc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"

namespace tavro::flight {

struct StatementDescription {
  // The columns the statement returns.
  arrow::SchemaPtr result_schema;
  // One field per parameter, in order ("$1" / "?" first). Fields whose type
  // the engine cannot infer have the Null type.
  arrow::SchemaPtr parameter_schema;
  // False for statements that return a count of changed rows or nothing.
  bool returns_rows = true;
};

[[nodiscard]] Result<StatementDescription> describe_statement(engine::Connection& conn, std::string_view sql);

// Runs a statement and streams its result. With `parameters`, row `row` of
// that batch gives the values of the statement's parameters, column by
// column. Batches hold about as many rows as fill a Flight message.
[[nodiscard]] Result<engine::ArrowStream> run_statement(engine::Connection& conn, std::string_view sql,
                                          const arrow::RecordBatch* parameters = nullptr,
                                          std::int64_t row = 0);

// Runs an update once per row of `parameters` (once without), in one
// transaction; the number of rows changed, or -1 when the engine does not say.
[[nodiscard]] Result<std::int64_t> run_update(engine::Connection& conn, std::string_view sql,
                                const arrow::RecordBatch* parameters = nullptr);

// Runs a query whose parameters are all text (or NULL).
[[nodiscard]] Result<engine::ArrowStream> run_text_query(engine::Connection& conn, std::string_view sql,
                                           const std::vector<std::optional<std::string>>& params);

// The columns of a table or view.
[[nodiscard]] Result<arrow::SchemaPtr> table_schema(engine::Connection& conn, std::string_view catalog,
                                      std::string_view schema, std::string_view table);

}  // namespace tavro::flight
