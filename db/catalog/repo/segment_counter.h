#pragma once

// The per-table counter of index-segment numbers. A number is handed out
// once: a purge or an aborted version frees its segment rows but never its
// numbers, so a later segment never takes the name of sidecar files that a
// failed delete left in the result root. Rows recorded before the counter
// existed are respected: the next number is above every recorded one.

#include <cstdint>
#include <string_view>

#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

// RowGone when the table has no row.
[[nodiscard]] Result<std::int64_t> allocate_segment_id(const TenantCatalog& catalog,
                                                       std::string_view table);

}  // namespace tavro::catalog
