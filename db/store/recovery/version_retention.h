#pragma once

// Which versions of a ready table are kept: the current one, any version
// still being built (its writer's lease decides, never this), and every
// ready version that stopped being current less than the grace ago, so a
// reader that resolved it before its successor was published finishes on
// it. Older ready versions are retired: their catalog rows are deleted,
// and with them the reason to keep their manifests and the objects no kept
// version lists, which the reconcile sweep then reclaims. The row's delete
// is the one step that commits; a process killed after it leaves only
// objects that no row names, and the next pass takes them.

#include <chrono>
#include <cstdint>

#include "db/catalog/repo/result_table_row.h"
#include "db/store/result_store.h"

namespace tavro::store {

struct RetiredVersions {
  std::uint64_t retired = 0;
  // Ready versions that would go, were the pass applying.
  std::uint64_t expired = 0;
};

// Versions superseded at or before `cutoff` go; with `apply` unset
// nothing changes and they are only counted.
[[nodiscard]] Result<RetiredVersions> retire_expired_versions(
    const ResultStore& store, const catalog::ResultTableRow& row,
    std::chrono::system_clock::time_point cutoff, bool apply);

}  // namespace tavro::store
