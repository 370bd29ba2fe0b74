#pragma once

// Removing a table's objects once the catalog has stopped publishing them
// (its row was changed by a compare-and-set first): the Parquet object, its
// materialization sidecar, and the sidecar files of every index segment with
// the segment rows. Object deletes are best effort: a failure is logged,
// recorded and left for the reconcile pass; catalog and path failures fail.

#include <string>
#include <string_view>

#include "db/catalog/segment_repo.h"
#include "db/storage/storage.h"
#include "db/store/object_keys.h"

namespace tavro::store {

struct DeleteOutcome {
  KeySet deleted;  // existed and were deleted by this run
  KeySet failed;   // deletes that failed; left for reconcile
};

// The sidecar files of one index segment, in delete order.
inline constexpr std::string_view kSegmentSidecarFiles[] = {"usearch", "rowmap", "manifest.json",
                                                            "rawf32", "threshold"};

struct StoreObjects {
  std::string root;  // the result root's text
  storage::StorageRegistry& registry;
  catalog::TenantCatalog catalog;
};

[[nodiscard]] Result<DeleteOutcome> delete_objects_after_cas(const StoreObjects& store,
                                                             const storage::StorageUrl& table_url,
                                                             const catalog::BuildingRowRef& ref);
// Deletes every segment's sidecar files, then the segment rows under the
// row reference's guard (they go even when some file deletes failed).
[[nodiscard]] Result<DeleteOutcome> purge_segments(const StoreObjects& store,
                                                   const catalog::BuildingRowRef& ref);

}  // namespace tavro::store
