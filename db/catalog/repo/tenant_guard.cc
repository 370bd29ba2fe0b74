#include "db/catalog/repo/tenant_guard.h"

#include <string>

namespace tavro::catalog {

std::optional<std::string> tenant_text(const std::optional<TenantId>& tenant) {
  if (!tenant) return std::nullopt;
  return tenant->to_string();
}

CatalogValue tenant_value(const std::optional<TenantId>& tenant) {
  return CatalogValue::opt_text(tenant_text(tenant));
}

BResult<void> ensure_tenant_matches(const std::optional<TenantId>& expected,
                                    const std::optional<TenantId>& got, std::string_view table) {
  if (expected == got) return {};
  return bfail(BackendError::TenantMismatch{std::string(table), expected, got});
}

BResult<void> ensure_tenant_matches(const CatalogConn& conn, const std::optional<TenantId>& got,
                                    std::string_view table) {
  return ensure_tenant_matches(conn.tenant(), got, table);
}

}  // namespace tavro::catalog
