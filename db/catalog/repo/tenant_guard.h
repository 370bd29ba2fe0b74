#pragma once

// The tenant guard of catalog writes: a row written for one tenant is never
// touched on behalf of another.

#include <optional>
#include <string>
#include <string_view>

#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/transaction.h"

namespace tavro::catalog {

// The stored form of a tenant: its lower-case hyphenated UUID, or none.
std::optional<std::string> tenant_text(const std::optional<TenantId>& tenant);
// The tenant as a statement argument: its text, or a NULL typed as text.
CatalogValue tenant_value(const std::optional<TenantId>& tenant);

// Tenant guard of catalog writes.
[[nodiscard]] BResult<void> ensure_tenant_matches(const std::optional<TenantId>& expected,
                                                  const std::optional<TenantId>& got,
                                                  std::string_view table);
// The same against the tenant the transaction's step recorded.
[[nodiscard]] BResult<void> ensure_tenant_matches(const CatalogConn& conn,
                                                  const std::optional<TenantId>& got,
                                                  std::string_view table);

}  // namespace tavro::catalog
