#pragma once

// Rows a client sends, written into result tables: a bulk ingest (the
// table created, appended to or replaced, each as one new table or one new
// version) and the rows of an INSERT whose values come as rows of
// parameters (one version for all of them). An ingest's rows are a
// one-pass stream written as it is read, so the memory it takes does not
// grow with its size; a stream that fails part way publishes nothing. An
// append and a parameterised INSERT cast the rows to the table's columns
// with the engine, on a connection of the store's own that holds them as a
// view and reads nothing else.

#include <cstdint>
#include <vector>

#include "base/tavro_error.h"
#include "db/store/result_store.h"
#include "db/store/statement/store_statement.h"
#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"

namespace tavro::store {

// The rows written.
[[nodiscard]] Result<std::int64_t> ingest_rows(const ResultStore& store, engine::Connection& conn,
                                               const engine::IngestRequest& request,
                                               engine::ArrowStream rows,
                                               const engine::RunOptions& options);

// Each row of `parameters` gives the values of the INSERT's parameters
// for one inserted row; the rows inserted.
[[nodiscard]] Result<std::int64_t> insert_parameter_rows(const ResultStore& store,
                                                         engine::Connection& conn,
                                                         const InsertRows& statement,
                                                         const arrow::RecordBatch& parameters);

}  // namespace tavro::store
