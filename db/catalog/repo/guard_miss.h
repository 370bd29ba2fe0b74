#pragma once

// Why a guarded write changed no row. A guarded statement states the row it
// expects (name, status, writer or free lease, tenant); when it misses, the
// row's guard columns are read again and one of these rules names what moved:
// RowGone, TenantMismatch, LeaseLost, CasFailed or ParentMoved. The rules are
// pure; the reads that feed them live with the repositories.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"
#include "db/catalog/repo/row_guards.h"
#include "db/catalog/repo/version_row.h"

namespace tavro::catalog {

// The guard columns of one result_tables row, re-read after a miss.
struct GuardRow {
  std::optional<std::string> tenant_id;
  std::string status;
  std::optional<std::string> writer_id;
  std::optional<std::int64_t> current_version;
  std::optional<std::string> replaces;

  [[nodiscard]] static BResult<GuardRow> decode(const CatalogRow& row);
};

// The identity of a building result_table_versions row held by a writer.
using VersionGuardKey = BuildingVersionRef;

// The row's tenant is outside the scope: a tenant matches only its own text,
// no tenant only NULL; unscoped matches everything.
bool tenant_differs(const RowTenantScope& scope, const std::optional<std::string>& row_tenant);

// A missed transition of a building result table.
TavroError classify_building_miss(const BuildingRowRef& guard, const std::optional<GuardRow>& row);
// A missed write on a result table that is not about its writer.
TavroError classify_row_miss(std::string_view table, const RowTenantScope& scope,
                             const std::optional<GuardRow>& row);
// A missed version allocation or publish on the table row; expected is the
// current version the writer built on.
TavroError classify_table_miss(std::string_view table, const RowTenantScope& scope,
                               std::optional<std::int64_t> expected,
                               const std::optional<GuardRow>& row);
// A missed write on a building version row.
TavroError classify_version_miss(const VersionGuardKey& key,
                                 const std::optional<VersionProbe>& row);

}  // namespace tavro::catalog
