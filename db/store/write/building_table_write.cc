// The write-path steps of a building table: segment appends and abort.

#include <fmt/format.h>

#include "db/catalog/repo/segment_counter.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/store/write/building_table.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/store/write/sidecar_bundle.h"

namespace tavro::store {

Result<std::int64_t> BuildingTable::append_segment(const BuiltSegment& segment) {
  if (!lease_held()) return fail(TavroError::LeaseLost{table_name_});
  if (segment.precision != precision_)
    return fail(TavroError::other(fmt::format(
        "append_segment: index built at {} but table '{}' is persisted at {} — a segment must "
        "match its table's precision",
        config::as_str(segment.precision), table_name_, config::as_str(precision_))));
  const catalog::SegmentRepo segments(catalog_);
  for (;;) {
    auto id = catalog::allocate_segment_id(catalog_, table_name_);
    if (!id) return fail(std::move(id.error()));
    auto index_url = segment_index_url(object_url_, *id);
    if (!index_url) return fail(std::move(index_url.error()));
    auto inserted = segments.insert_segment(row_ref(), *id, index_url->text(),
                                            static_cast<std::int64_t>(segment.row_count));
    if (!inserted) return fail(std::move(inserted.error()));
    if (!*inserted) continue;  // a row recorded before the counter held the number
    failpoint(failpoints::kBetweenSegmentRowAndSidecars);
    if (auto w = write_segment_sidecars(*registry_, *index_url, segment); !w)
      return fail(std::move(w.error()));
    return *id;
  }
}

Status BuildingTable::abort() {
  lease_state_.ended->store(true);
  lease_state_.hold.reset();
  if (auto marked = catalog::ResultRepo(catalog_).mark_failed(row_ref()); !marked) return marked;
  failpoint(failpoints::kAfterMarkFailed);
  auto deleted =
      delete_objects_after_cas(StoreObjects{root_, *registry_, catalog_}, object_url_, row_ref());
  if (!deleted) return fail(std::move(deleted.error()));
  if (!deleted->failed.empty()) {
    std::string keys;
    for (const auto& k : deleted->failed) keys += (keys.empty() ? "" : ", ") + k;
    return fail(TavroError::other(fmt::format("abort: {} object delete(s) failed for '{}': {}",
                                              deleted->failed.size(), table_name_, keys)));
  }
  return {};
}

}  // namespace tavro::store
