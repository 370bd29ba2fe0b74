#include "db/catalog/repo/guard_miss.h"

#include "db/catalog/backend/row_reader.h"

namespace tavro::catalog {

BResult<GuardRow> GuardRow::decode(const CatalogRow& row) {
  GuardRow g;
  RowReader in(row);
  in.opt_text("tenant_id", g.tenant_id)
      .text("status", g.status)
      .opt_text("writer_id", g.writer_id)
      .opt_i64("current_version", g.current_version)
      .opt_text("replaces", g.replaces);
  if (!in.ok()) return bfail(in.status().error());
  return g;
}

bool tenant_differs(const RowTenantScope& scope, const std::optional<std::string>& row_tenant) {
  switch (scope.kind) {
    case RowTenantScope::Kind::Unscoped: return false;
    case RowTenantScope::Kind::NoTenant: return row_tenant.has_value();
    case RowTenantScope::Kind::Tenant:
      return !row_tenant || *row_tenant != scope.tenant->to_string();
  }
  return true;
}

TavroError classify_building_miss(const BuildingRowRef& guard, const std::optional<GuardRow>& row) {
  if (!row) return TavroError::RowGone{guard.table_name};
  if (tenant_differs(guard.scope, row->tenant_id))
    return TavroError::TenantMismatch{guard.table_name};
  if (row->status != "building") return TavroError::CasFailed{guard.table_name, row->status};
  if (!guard.writer_id || !row->writer_id || *guard.writer_id != *row->writer_id)
    return TavroError::LeaseLost{guard.table_name};
  // Still building under this very writer: only the non-NULL lease term
  // can have failed.
  return TavroError::CasFailed{guard.table_name, "building"};
}

TavroError classify_row_miss(std::string_view table, const RowTenantScope& scope,
                             const std::optional<GuardRow>& row) {
  if (!row) return TavroError::RowGone{std::string(table)};
  if (tenant_differs(scope, row->tenant_id)) return TavroError::TenantMismatch{std::string(table)};
  return TavroError::CasFailed{std::string(table), row->status};
}

TavroError classify_table_miss(std::string_view table, const RowTenantScope& scope,
                               std::optional<std::int64_t> expected,
                               const std::optional<GuardRow>& row) {
  if (!row) return TavroError::RowGone{std::string(table)};
  if (tenant_differs(scope, row->tenant_id)) return TavroError::TenantMismatch{std::string(table)};
  if (row->status != "ready") return TavroError::CasFailed{std::string(table), row->status};
  std::optional<std::int64_t> found;
  if (row->current_version) found = *row->current_version;
  if (found == expected) return TavroError::CasFailed{std::string(table), "ready"};
  return TavroError::ParentMoved{std::string(table), expected, found};
}

TavroError classify_version_miss(const VersionGuardKey& key,
                                 const std::optional<VersionProbe>& row) {
  if (!row) return TavroError::RowGone{key.table_name};
  if (tenant_differs(key.scope, row->tenant_id)) return TavroError::TenantMismatch{key.table_name};
  if (row->status == "building" && (!row->writer_id || *row->writer_id != key.writer_id))
    return TavroError::LeaseLost{key.table_name};
  return TavroError::CasFailed{key.table_name, row->status};
}

}  // namespace tavro::catalog
