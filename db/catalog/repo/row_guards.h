#pragma once

// The tenant clauses and row guards every repository statement is assembled
// from. Each builder appends its own arguments to the statement's argument
// list and writes a placeholder as "$" followed by the list's length right
// after the append, so a statement is built left to right: the caller binds
// its leading arguments, calls the builders in the order their texts stand
// in the statement, then binds its trailing arguments. The guards never raise
// errors; a guarded write that affects no row is explained by its caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/tenant_id.h"
#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/dialect.h"
#include "db/catalog/repo/tenant_guard.h"

namespace tavro::catalog {

// The tenant condition a statement carries.
struct RowTenantScope {
  enum class Kind : std::uint8_t {
    NoTenant,  // new rows are global; guards match only global rows
    Tenant,    // new rows are the tenant's; guards match only its rows
    Unscoped,  // system work outside tenancy; guards carry no tenant term
  };
  Kind kind = Kind::NoTenant;
  std::optional<TenantId> tenant;  // set exactly when kind is Tenant

  static RowTenantScope no_tenant() { return {Kind::NoTenant, std::nullopt}; }
  static RowTenantScope of(TenantId t) { return {Kind::Tenant, t}; }
  static RowTenantScope unscoped() { return {Kind::Unscoped, std::nullopt}; }
  bool operator==(const RowTenantScope&) const = default;
};

// Unscoped when the task runs outside tenancy, else the tenant or none.
RowTenantScope effective_tenant(std::optional<TenantId> tenant);

// " AND (<q>tenant_id = $n OR (<q>tenant_id IS NULL AND $n IS NULL))": a
// tenant sees exactly its own rows, no tenant exactly the global ones. Empty
// and nothing bound when unscoped. The qualifier is empty or "alias.".
std::string exact_tenant_clause(const RowTenantScope& scope, std::string_view qualifier,
                                CatalogArgs& args);

// " AND (tenant_id = $n OR tenant_id IS NULL)": the tenant's own rows and the
// global ones; no tenant sees only the global ones. Empty when the task runs
// outside tenancy (read here).
std::string visible_tenant_clause(const std::optional<TenantId>& tenant, CatalogArgs& args);

// The identity of a building result_tables row a writer transitions.
struct BuildingRowRef {
  std::string table_name;
  std::optional<std::string> writer_id;  // present when the caller holds the lease
  bool lease_held = false;               // the row must still carry a lease
  RowTenantScope scope;

  static BuildingRowRef scoped_pair(std::string_view name, std::string_view writer,
                                    std::optional<TenantId> tenant);
  static BuildingRowRef scoped_name(std::string_view name, std::optional<TenantId> tenant);
  // For the lease keeper: no tenant term at all.
  static BuildingRowRef unscoped_pair(std::string_view name, std::string_view writer);
};

// The identity of a building result_table_versions row.
struct BuildingVersionRef {
  std::string table_name;
  std::string writer_id;
  std::int64_t version = 0;
  RowTenantScope scope;

  static BuildingVersionRef scoped_triple(std::string_view name, std::int64_t version,
                                          std::string_view writer, std::optional<TenantId> tenant);
};

// The writer owns the row (writer_id), or, without a writer, nobody holds a
// live lease on it; then the exact tenant clause unless unscoped.
std::string owner_predicate(const BuildingRowRef& ref, std::string_view qualifier,
                            SqlDialect dialect, CatalogArgs& args);

// WHERE text of a guarded transition of a building result table.
std::string building_row_guard(const BuildingRowRef& ref, SqlDialect dialect, CatalogArgs& args);

// The owning result table is still this writer's (or free): ownership, lease
// and tenant only, not the row's status.
std::string result_table_exists_guard(const BuildingRowRef& ref, SqlDialect dialect,
                                      CatalogArgs& args);

// WHERE text of a guarded write to a building version.
std::string version_guard_args(const BuildingVersionRef& ref, CatalogArgs& args);

}  // namespace tavro::catalog
