#include "db/catalog/repo/row_guards.h"

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::catalog {

RowTenantScope effective_tenant(std::optional<TenantId> tenant) {
  if (db::is_unscoped()) return RowTenantScope::unscoped();
  return tenant ? RowTenantScope::of(*tenant) : RowTenantScope::no_tenant();
}

std::string exact_tenant_clause(const RowTenantScope& scope, std::string_view qualifier,
                                CatalogArgs& args) {
  if (scope.kind == RowTenantScope::Kind::Unscoped) return "";
  args.push(tenant_value(scope.tenant));
  return fmt::format(" AND ({0}tenant_id = ${1} OR ({0}tenant_id IS NULL AND ${1} IS NULL))",
                     qualifier, args.len());
}

std::string visible_tenant_clause(const std::optional<TenantId>& tenant, CatalogArgs& args) {
  if (db::is_unscoped()) return "";
  args.push(tenant_value(tenant));
  return fmt::format(" AND (tenant_id = ${0} OR tenant_id IS NULL)", args.len());
}

BuildingRowRef BuildingRowRef::scoped_pair(std::string_view name, std::string_view writer,
                                           std::optional<TenantId> tenant) {
  return {std::string(name), std::string(writer), false, effective_tenant(tenant)};
}

BuildingRowRef BuildingRowRef::scoped_name(std::string_view name, std::optional<TenantId> tenant) {
  return {std::string(name), std::nullopt, false, effective_tenant(tenant)};
}

BuildingRowRef BuildingRowRef::unscoped_pair(std::string_view name, std::string_view writer) {
  return {std::string(name), std::string(writer), false, RowTenantScope::unscoped()};
}

BuildingVersionRef BuildingVersionRef::scoped_triple(std::string_view name, std::int64_t version,
                                                     std::string_view writer,
                                                     std::optional<TenantId> tenant) {
  return {std::string(name), std::string(writer), version, effective_tenant(tenant)};
}

std::string owner_predicate(const BuildingRowRef& ref, std::string_view qualifier,
                            SqlDialect dialect, CatalogArgs& args) {
  std::string out;
  if (ref.writer_id) {
    args.push(CatalogValue::text(*ref.writer_id));
    out = fmt::format("{}writer_id = ${}", qualifier, args.len());
  } else {
    out = lease_free_predicate(fmt::format("{}lease_expires_at", qualifier), dialect, args);
  }
  out += exact_tenant_clause(ref.scope, qualifier, args);
  return out;
}

std::string building_row_guard(const BuildingRowRef& ref, SqlDialect dialect, CatalogArgs& args) {
  args.push(CatalogValue::text(ref.table_name));
  std::string out = fmt::format("table_name = ${} AND status = 'building' AND ", args.len());
  out += owner_predicate(ref, "", dialect, args);
  if (ref.lease_held) out += " AND lease_expires_at IS NOT NULL";
  return out;
}

std::string result_table_exists_guard(const BuildingRowRef& ref, SqlDialect dialect,
                                      CatalogArgs& args) {
  args.push(CatalogValue::text(ref.table_name));
  std::string out = fmt::format(
      "EXISTS (SELECT 1 FROM result_tables r WHERE r.table_name = ${} AND ", args.len());
  out += owner_predicate(ref, "r.", dialect, args);
  out += ")";
  return out;
}

std::string version_guard_args(const BuildingVersionRef& ref, CatalogArgs& args) {
  args.push(CatalogValue::text(ref.table_name));
  const std::size_t a = args.len();
  args.push(CatalogValue::integer(ref.version));
  const std::size_t b = args.len();
  args.push(CatalogValue::text(ref.writer_id));
  const std::size_t c = args.len();
  return fmt::format(
      "table_name = ${} AND version = ${} AND status = 'building' AND writer_id = ${}{}", a, b, c,
      exact_tenant_clause(ref.scope, "", args));
}

}  // namespace tavro::catalog
