#pragma once

// The repository over result_table_versions. A version number is handed out
// once, by the conditional increment of the table's next_version, and its
// row is inserted building under the writer's lease in the same transaction;
// publishing makes it ready and current by a compare-and-set on the table's
// current_version in one transaction, so of two versions built on one parent
// at most one becomes its successor (the other is ParentMoved).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/guard_miss.h"
#include "db/catalog/repo/version_row.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

struct BegunVersion {
  std::int64_t version = 0;
  std::optional<std::int64_t> parent;  // the table's current version at allocation
  std::string manifest_path;
  std::optional<std::string> tenant_id;  // the table row's
};

// "{stem}__v{N}.version.json" beside the table's "{stem}.parquet"; a Config
// error when the URL does not name a .parquet object.
[[nodiscard]] Result<std::string> version_manifest_url(std::string_view parquet_path,
                                                       std::int64_t version);

class VersionRepo {
 public:
  explicit VersionRepo(TenantCatalog catalog) : catalog_(std::move(catalog)) {}

  // Allocates the next version of a ready table whose current version is the
  // expected one, and inserts it building under the writer's lease.
  [[nodiscard]] Result<BegunVersion> begin_version(std::string_view table,
                                                   std::optional<std::int64_t> expected_current,
                                                   std::string_view writer_id,
                                                   std::string_view created_at, Duration lease,
                                                   const RowTenantScope& scope) const;
  // Moves a never-versioned table's counter past 0, so the version it
  // hands out next is at least 1. The table's own object ranks -1 below
  // every version, and a mask entry's dead-through version is never
  // negative: a version that hides rows of that object must be numbered so
  // that its parent's rank, one below it, is 0 or more. Nothing changes when
  // the table already has a version or the counter has moved on.
  [[nodiscard]] Status pass_version_zero(std::string_view table, const RowTenantScope& scope) const;
  // The first version of a table never versioned, ready at once.
  [[nodiscard]] Status insert_initial_version(std::string_view table, std::int64_t version,
                                              std::string_view manifest_path,
                                              std::string_view identity, std::int64_t live_rows,
                                              std::string_view stamp,
                                              const RowTenantScope& scope) const;

  // Inside the caller's transaction: the ready row of a table's first
  // version (no parent, nothing masked), made at `stamp`.
  [[nodiscard]] static BResult<void> insert_ready_first_version(
      CatalogConn& conn, std::string_view table, std::int64_t version,
      std::string_view manifest_path, std::string_view identity, std::int64_t live_rows,
      const std::optional<std::string>& tenant_id, std::string_view stamp);

  // Extends the lease, marks the version ready and moves the table's current
  // version from the expected parent to it, all or nothing.
  [[nodiscard]] Status publish_version(const VersionGuardKey& key,
                                       std::optional<std::int64_t> expected_parent,
                                       std::string_view identity, std::int64_t live_rows,
                                       std::int64_t masked_rows, std::string_view completed_at,
                                       std::string_view input_anchors_json, Duration lease) const;

  // "UPDATE result_table_versions SET <set> WHERE <version guard>"; the SET
  // placeholders are $1..$k.
  [[nodiscard]] Status transition_building(const VersionGuardKey& key, std::string_view set,
                                           CatalogArgs set_args) const;
  [[nodiscard]] Status mark_failed(const VersionGuardKey& key, std::string_view stamp) const;
  // Takes over a building version whose lease is free; false when it is not.
  [[nodiscard]] Result<bool> adopt_building(std::string_view new_writer, std::string_view table,
                                            std::int64_t version, Duration lease,
                                            const RowTenantScope& scope) const;
  // Building versions whose lease is live (held) or free (not held).
  [[nodiscard]] Result<std::vector<VersionRow>> list_reclaimable_building(bool held) const;
  [[nodiscard]] Result<bool> fail_ready_version(std::string_view stamp, std::string_view table,
                                                std::int64_t version,
                                                const RowTenantScope& scope) const;
  // A ready current version whose manifest is gone: moves the table's
  // current version back to the parent and fails the version, in one
  // transaction, only while the table is ready with that version current.
  // False (nothing changed) when the table moved on.
  [[nodiscard]] Result<bool> roll_back_to_parent(std::string_view stamp, std::string_view table,
                                                 std::int64_t version,
                                                 std::optional<std::int64_t> parent,
                                                 const RowTenantScope& scope) const;
  [[nodiscard]] Result<bool> delete_version(std::string_view table, std::int64_t version,
                                            const RowTenantScope& scope) const;

  [[nodiscard]] Result<std::optional<VersionRow>> get_version(std::string_view table,
                                                              std::int64_t version) const;
  [[nodiscard]] Result<std::vector<VersionRow>> list_versions(std::string_view table) const;

  // The guard reads behind the miss rules.
  [[nodiscard]] Result<std::optional<GuardRow>> read_table_guard(std::string_view table) const;
  [[nodiscard]] static BResult<std::optional<VersionProbe>> read_version_guard(
      CatalogConn& conn, std::string_view table, std::int64_t version);
  [[nodiscard]] Result<std::optional<VersionProbe>> fetch_version_guard(std::string_view table,
                                                                        std::int64_t version) const;

 private:
  TavroError classify_after_rollback(const BackendError& error, const VersionGuardKey* key,
                                     std::string_view table, const RowTenantScope& scope,
                                     std::optional<std::int64_t> expected) const;
  TenantCatalog catalog_;
};

}  // namespace tavro::catalog
