#pragma once

// The repository over result_tables: a table is begun as a building row held
// by one writer under a lease, every change to it is one guarded statement
// that applies only while the row is still that writer's, and it ends
// promoted to ready (under the name of the table it replaces, in the same
// commit), failed, or removed. A guarded statement that changes no row is
// explained by the rules of guard_miss.h. Nothing here touches the result
// root: callers delete objects after the commit, from what comes back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/guard_miss.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/catalog/repo/row_guards.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

// The job attempt that produces a table; the table is recorded as the job's
// partial result only while this attempt still holds the job.
struct JobAttemptRef {
  std::string job_id;
  std::string claimed_by;
  std::uint32_t attempts = 0;
};

// The values of a new building row. The row's tenant is the caller's current
// tenant, not a field.
struct BuildingTableSpec {
  std::string table_name;
  std::string source_id;
  std::optional<std::string> model_id;
  std::optional<config::ModelTask> task;
  ResultTableKind kind = ResultTableKind::Model;
  std::optional<std::string> derived_from;
  std::string parquet_path;
  std::optional<std::int32_t> dimensions;
  std::optional<std::string> key_column;
  std::optional<std::string> text_columns;
  config::StoragePrecision storage_precision = config::StoragePrecision::F32;
  std::int64_t oversample = 1;
  std::string created_at;
  std::optional<std::string> writer_id;
  std::optional<std::string> replaces;
  std::optional<Duration> lease;  // none: the row is inserted without a lease
  std::optional<JobAttemptRef> job;
};

// What a removal hands back for the caller to reclaim after the commit.
struct RemovedTable {
  ResultTableRow row;
  std::vector<std::string> index_paths;
  std::vector<std::int64_t> versions;
};

struct FinishedTable {
  std::optional<RemovedTable> removed;  // the replaced table's deleted row
  std::string table_name;               // the promoted row's final name
  std::optional<TenantId> owner;        // the promoted row's tenant
};

// What the writer began its row as: the table it replaces and its object.
// A finish that finds its row gone looks for it under the replaced name.
struct BegunAs {
  std::string replaces;
  std::string parquet_path;
};

// The first version a table is promoted with, in the promotion's commit:
// its rows were written as several objects, which the version's manifest
// lists. Its number is past every version data name those objects took.
struct FirstVersion {
  std::int64_t version = 0;
  std::string manifest_path;
  std::string identity;
};

// The LIKE pattern that finds a source's member in compact input-anchor JSON:
// the name as JSON writes it (quote, backslash and control characters
// escaped), then LIKE-escaped (backslash, percent, underscore), between
// %"source":" and "%.
std::string anchor_source_pattern(std::string_view source);

class ResultRepo {
 public:
  explicit ResultRepo(TenantCatalog catalog) : catalog_(std::move(catalog)) {}

  // row_count is a 32-bit column: a larger count would be stored nowhere
  // (Postgres) or break every later decode of the row (SQLite).
  static constexpr std::int64_t kMaxRowCount = INT32_MAX;
  // A Catalog error naming the table when the count cannot be recorded.
  [[nodiscard]] static Status check_row_count(std::string_view table, std::int64_t row_count);

  // Inserts the building row, and with a job links it as the attempt's
  // partial result in the same transaction: JobAttemptSuperseded (and no row)
  // when the attempt no longer holds the job.
  [[nodiscard]] Status begin_building(const BuildingTableSpec& spec) const;

  // "UPDATE result_tables SET <set> WHERE <guard>"; the SET placeholders are
  // $1..$k for the k arguments given, the guard's follow.
  [[nodiscard]] Status transition_building(const BuildingRowRef& guard, std::string_view set,
                                           CatalogArgs set_args) const;
  // A new expiry of now plus the span; never revives a released (NULL) lease.
  [[nodiscard]] Status heartbeat(const BuildingRowRef& guard, Duration lease) const;
  [[nodiscard]] Status mark_failed(const BuildingRowRef& guard) const;

  // The guard columns of the row of that name, whatever its tenant.
  [[nodiscard]] static BResult<std::optional<GuardRow>> select_guard_row(CatalogConn& conn,
                                                                         std::string_view table);

  // ready -> failed; the count changed (0 when the row is not ready or not
  // of the caller's tenant scope).
  [[nodiscard]] Result<std::uint64_t> fail_ready_table(std::string_view table) const;

  // Deletes the row unless it is building under a live lease, inside the
  // caller's transaction, with the segment paths and versions that go with
  // it by cascade. None when nothing was deleted.
  [[nodiscard]] static BResult<std::optional<RemovedTable>> remove_table_row(
      CatalogConn& conn, std::string_view table, const RowTenantScope& scope);

  // Promotes the building row to ready in one transaction; a row built to
  // replace another deletes that row and takes its name in the same commit.
  // A row count beyond the catalog's 32-bit column is refused before any
  // statement runs. When the row was promoted by another finisher (start-up
  // recovery) and renamed to the table it replaces, the answer is CasFailed
  // "ready" under that final name, never RowGone: the table is live.
  [[nodiscard]] Result<FinishedTable> finish_replacement(
      std::string_view definition_hash, std::string_view input_anchors_json, std::int64_t row_count,
      const BuildingRowRef& guard, const std::optional<BegunAs>& begun = std::nullopt,
      const std::optional<FirstVersion>& first_version = std::nullopt) const;

  // Removes one table's row in a transaction of its own; RowGone,
  // TenantMismatch or CasFailed ("building" under a live lease) otherwise.
  [[nodiscard]] Result<RemovedTable> remove_table(std::string_view table) const;

  // The table as the current task may see it: own and global rows; every row
  // when the task runs unscoped. Any status.
  [[nodiscard]] Result<std::optional<ResultTableRow>> find_table(std::string_view table) const;
  // find_table, with NotFound for none.
  [[nodiscard]] Result<ResultTableRow> get_table(std::string_view table) const;
  // Only the given tenant's rows (only global ones without a tenant).
  [[nodiscard]] Result<std::optional<ResultTableRow>> find_table_exact(
      std::string_view table, std::optional<TenantId> tenant) const;
  [[nodiscard]] Result<std::vector<ResultTableRow>> list_by_status(std::string_view status) const;
  // Whether a job wrote (or was writing) the table: a job's partial result
  // names it. Such a name is the job's own ("lexical_<job>"), which nobody
  // asks for again, so its failed row would stand for ever.
  [[nodiscard]] Result<bool> written_by_job(std::string_view table) const;
  // Building rows whose lease is live (lease_live) or free; own and global
  // rows with include_global, else only the exact tenant's.
  [[nodiscard]] Result<std::vector<ResultTableRow>> list_building_by_lease(
      bool lease_live, bool include_global) const;
  [[nodiscard]] Result<std::vector<ResultTableRow>> list_dependents(
      std::string_view source_id, std::optional<config::ModelTask> task,
      const std::optional<std::string>& model_id) const;
  // The newest ready table of the source and kind with one of the tasks (any
  // task when the list is empty).
  [[nodiscard]] Result<std::optional<ResultTableRow>> find_latest_ready(
      std::string_view source_id, ResultTableKind kind,
      const std::vector<config::ModelTask>& tasks) const;
  // The named table as is, or the source's newest ready embedding table.
  [[nodiscard]] Result<ResultTableRow> find_embedding_table(
      std::string_view source_id, const std::optional<std::string>& table) const;
  // Ready tables visible to `tenant` (its own and the shared ones) whose
  // recorded input anchors name the source. A pre-filter: callers parse the
  // anchors and compare sources exactly. The tenant is an argument, not the
  // catalog's, so that a walk of several such reads answers for one tenant
  // whatever scope each read happens to run in.
  [[nodiscard]] Result<std::vector<ResultTableRow>> list_ready_by_anchor_source(
      std::string_view source, const std::optional<TenantId>& tenant) const;
  [[nodiscard]] Result<std::vector<ResultTableRow>> list_ready_by_definition(
      std::string_view definition_hash) const;
  // Removes every table of the source in the caller's exact tenant; refuses
  // (SourceBusy, nothing deleted) while one is built under a live lease.
  [[nodiscard]] Result<std::vector<ResultTableRow>> delete_for_source(
      std::string_view source_id) const;

  const TenantCatalog& catalog() const { return catalog_; }

 private:
  TenantCatalog catalog_;
};

}  // namespace tavro::catalog
