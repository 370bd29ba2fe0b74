#include "db/catalog/tenant_guard.h"

#include <string>

namespace tavro::catalog {

BResult<void> ensure_tenant_matches(const std::optional<TenantId>& expected,
                                    const std::optional<TenantId>& got, std::string_view table) {
  if (expected == got) return {};
  return bfail(BackendError::TenantMismatch{std::string(table), expected, got});
}

}  // namespace tavro::catalog
