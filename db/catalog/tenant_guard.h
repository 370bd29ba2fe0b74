#pragma once

// The tenant guard of catalog writes: a row written for one tenant is never
// touched on behalf of another.

#include <optional>
#include <string_view>

#include "db/catalog/backend_result.h"

namespace tavro::catalog {

// Tenant guard of catalog writes.
[[nodiscard]] BResult<void> ensure_tenant_matches(const std::optional<TenantId>& expected,
                                    const std::optional<TenantId>& got, std::string_view table);

}  // namespace tavro::catalog
