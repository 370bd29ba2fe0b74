#pragma once

// The statement road: every SQL text run against the engine on behalf of a
// caller passes here. The text is read with the engine's parser; a store
// statement (CREATE TABLE AS, DROP TABLE, INSERT, UPDATE, DELETE of a result
// table, or EXPLAIN of one) is carried out by the result store and never
// reaches the engine; everything else runs in the engine on the caller's
// connection, under that connection's tenant and gate.
//
// A CREATE TABLE AS runs its query on the caller's connection (so it reads
// only what the caller may read) and streams the rows into a building table
// on this thread; the table records the query as the engine renders it,
// which is what a replay runs, and one unpinned anchor per table it read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_repo.h"
#include "db/session/mutable_tables.h"
#include "db/store/result_store.h"
#include "db/store/statement/store_statement.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/engine.h"

namespace tavro::store {

// Runs one text: a store statement by the store, anything else by the
// engine on `conn`. The stream of a store statement holds its EXPLAIN lines
// or nothing.
[[nodiscard]] Result<engine::ArrowStream> run_store_statement(
    const std::shared_ptr<const ResultStore>& store, engine::Connection& conn,
    std::string_view sql);

// Carries out a store statement (or its EXPLAIN). Parameters are taken by
// an INSERT only: one row of values per row inserted.
[[nodiscard]] Result<engine::RoadOutcome> run_planned_statement(
    const ResultStore& store, engine::Connection& conn, const PlannedStatement& planned,
    const engine::RunOptions& options = {}, const arrow::RecordBatch* parameters = nullptr);

// Creates the table from its query. Nothing when IF NOT EXISTS found the
// table already there. A stop request in the options ends the run at its
// next batch, and the half-built table is taken away.
[[nodiscard]] Result<std::optional<catalog::ResultTableRow>> create_table_as(
    const ResultStore& store, engine::Connection& conn, const CreateTableAs& statement,
    const engine::RunOptions& options = {});

// Builds a table `name` (or, with `replaces`, its replacement, which takes
// the name over when finished) from the rows `rows` opens, as one new
// table. On any failure after the begin the half-built table is failed and
// removed with its objects.
[[nodiscard]] Result<catalog::ResultTableRow> build_table(
    const ResultStore& store, std::string_view name, std::optional<std::string> replaces,
    std::string_view source_id, const std::function<Result<engine::ArrowStream>()>& rows,
    const std::function<FinishInputs()>& finish);

// Whether the rows of an INSERT can be read again when another writer
// publishes first and the INSERT must run again on the newer version.
enum class RowsRead { Again, Once };

// Appends the rows of an INSERT as a new version of the table; the rows
// added. With `rows_on`, the INSERT's rows query is described and run on
// that connection (one of the system's own, holding the rows it reads)
// instead of the caller's. Rows read once are tried once: a writer of
// another process that publishes meanwhile fails the INSERT (ParentMoved)
// with nothing written.
[[nodiscard]] Result<std::int64_t> insert_rows(const ResultStore& store, engine::Connection& conn,
                                               const InsertRows& statement,
                                               engine::Connection* rows_on = nullptr,
                                               RowsRead rows_read = RowsRead::Again);
// An UPDATE or DELETE as a new version: the rows it touches are masked by
// their `_row_id` and, for an UPDATE, written again with their new values.
// The rows changed.
[[nodiscard]] Result<std::int64_t> change_rows(const ResultStore& store, engine::Connection& conn,
                                               const ChangeRows& statement);

// Removes a result table: the catalog row first (which decides whether the
// drop happens), then its objects. Once the row is deleted the drop is
// final; objects that could not be deleted are left for the reconcile pass
// and reported as an Other error.
[[nodiscard]] Result<catalog::ResultTableRow> drop_result_table(const ResultStore& store,
                                                                std::string_view name);

// Deletes the objects of a removed table: its Parquet object and sidecar,
// every version's objects, every index segment's sidecar files.
[[nodiscard]] Status reclaim_table_objects(const ResultStore& store,
                                           const catalog::RemovedTable& removed);

// A finish that failed may have failed after its promotion committed (an
// OR REPLACE may already have swapped the tables). When the table `name` is
// ready on the object this writer built, the statement succeeded: that row,
// with a warning logged. Otherwise the finish's error.
[[nodiscard]] Result<catalog::ResultTableRow> settle_failed_finish(const ResultStore& store,
                                                                   std::string_view name,
                                                                   std::string_view object_url,
                                                                   TavroError error);

// The road a client connection carries: store statements go to the store
// under the connection's tenant (a task's own tenant scope, when it has
// one, wins).
class StoreStatementRoad final : public engine::StatementRoad {
 public:
  // With `mutable_tables`, statements on the session's mutable tables are
  // carried out too (mutable_statement.h).
  StoreStatementRoad(std::shared_ptr<const ResultStore> store,
                     std::shared_ptr<db::TenantBinding> binding,
                     std::shared_ptr<const db::MutableTables> mutable_tables = nullptr)
      : store_(std::move(store)),
        binding_(std::move(binding)),
        mutable_tables_(std::move(mutable_tables)) {}

  bool claims(const engine::ParsedText& text) override;
  [[nodiscard]] Result<engine::StatementDescription> describe(
      const engine::ParsedText& text) override;
  [[nodiscard]] Result<engine::RoadOutcome> run(engine::Connection& conn,
                                                const engine::ParsedText& text,
                                                const arrow::RecordBatch* parameters,
                                                const engine::RunOptions& options) override;
  [[nodiscard]] Result<std::int64_t> ingest(engine::Connection& conn,
                                            const engine::IngestRequest& request,
                                            engine::ArrowStream rows,
                                            const engine::RunOptions& options) override;

 private:
  std::shared_ptr<const ResultStore> store_;
  std::shared_ptr<db::TenantBinding> binding_;
  std::shared_ptr<const db::MutableTables> mutable_tables_;
};

// The one store statement of a text; nullopt when the text holds none. A
// text that holds a store statement among others is refused: a store
// statement runs alone.
[[nodiscard]] Result<std::optional<PlannedStatement>> planned_statement_of(
    const std::vector<engine::StatementShape>& shapes);

}  // namespace tavro::store
