#pragma once

// The lease keeper's renewals of building result tables and building
// versions. The keeper runs outside tenancy, so these are the unscoped forms
// of the repositories' heartbeats: the same guarded UPDATE with no tenant
// term. Any miss means the row is no longer this writer's to renew.

#include <cstdint>
#include <string_view>

#include "db/catalog/backend/handle.h"
#include "db/catalog/lease/lease_time.h"

namespace tavro::catalog {

// True when the row was renewed; false when the guard missed (the row is
// gone, finished, taken over, or its lease was released).
[[nodiscard]] BResult<bool> renew_building_table(const Catalog& catalog, std::string_view table,
                                                 std::string_view writer_id, Duration lease);
[[nodiscard]] BResult<bool> renew_building_version(const Catalog& catalog, std::string_view table,
                                                   std::string_view writer_id, std::int64_t version,
                                                   Duration lease);

}  // namespace tavro::catalog
