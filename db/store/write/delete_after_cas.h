#pragma once

// Reaping a table's or a version's objects once the catalog has stopped
// publishing them (its row was changed by a compare-and-set first): the
// Parquet object, its materialization sidecar, a version's data, deletes
// and manifest objects, the sidecar files of every index segment with the
// segment rows, and the staging files a dead writer left. Object deletes are best effort: a failure
// is logged, recorded and left for the reconcile pass; only a URL that cannot be parsed, formed or
// resolved and a failed catalog statement fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/repo/segment_repo.h"
#include "db/storage/storage.h"
#include "db/store/manifest/object_keys.h"

namespace tavro::store {

struct ReapedKeys {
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

// Aborts the open uploads whose object URL begins with `url_prefix` (a
// table's or a version's stem): what a writer that died mid-upload began
// and can never complete or abort itself. Call it only once the writer's
// row is failed under a guard, so no live writer loses an upload. Best
// effort: a failure is logged and left for the reconcile pass.
void abort_open_uploads(storage::StorageRegistry& registry, std::string_view url_prefix,
                        std::string_view table);

[[nodiscard]] Result<ReapedKeys> delete_objects_after_cas(const StoreObjects& store,
                                                          const storage::StorageUrl& table_url,
                                                          const catalog::BuildingRowRef& ref);
// Deletes every segment's sidecar files, then the segment rows under the
// row reference's guard (they go even when some file deletes failed).
[[nodiscard]] Result<ReapedKeys> purge_segments(const StoreObjects& store,
                                                const catalog::BuildingRowRef& ref);
// The same for the segments recorded for one version.
[[nodiscard]] Result<ReapedKeys> purge_segments_for_version(const StoreObjects& store,
                                                            std::string_view table,
                                                            std::int64_t version);
// The version's data, deletes and manifest objects, then its segments.
[[nodiscard]] Result<ReapedKeys> reap_version_artifacts(const StoreObjects& store,
                                                        std::string_view table,
                                                        const storage::StorageUrl& table_url,
                                                        std::int64_t version);
// The staging files that a writer which died mid-upload left beside the
// table's objects (a local root's only; no listing shows them otherwise).
// Deletes are best effort, as above.
[[nodiscard]] Result<ReapedKeys> delete_staging_files(const StoreObjects& store,
                                                      const storage::StorageUrl& table_url,
                                                      std::string_view table);
// The root-relative keys of every sidecar file of the segments, in segment
// order and within a segment in file order; a segment whose index path does
// not parse, and a file outside the root, contribute nothing.
std::vector<std::string> segment_sidecar_keys(std::string_view root,
                                              const std::vector<catalog::SegmentRow>& segments);

// Fails a building row through the reference's guard and, only when that
// applied, reaps its objects. The keys deleted; empty when the row had
// moved on (logged) or the reap did not complete (logged, left for
// reconcile). Only a failed compare-and-set that is no guard miss fails.
[[nodiscard]] Result<KeySet> fail_and_delete_objects(const StoreObjects& store,
                                                     const catalog::BuildingRowRef& ref,
                                                     const storage::StorageUrl& table_url);

// RowGone, TenantMismatch, LeaseLost or CasFailed: a guarded write found
// the row moved on.
bool is_guard_miss(const TavroError& e);

}  // namespace tavro::store
