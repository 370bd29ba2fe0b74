#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "db/store/manifest/streamed_digest.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/write/building_version.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"

namespace tavro::store {
namespace {

// Rows per written batch: a mask of millions of ids never sits in one
// Arrow array beside the set.
constexpr std::size_t kMaskBatchRows = 65536;

Result<arrow::RecordBatch> mask_batch(std::vector<std::optional<std::string>>& ids,
                                      std::vector<std::optional<std::int64_t>>& dead) {
  auto id_array = arrow::make_string_array(arrow::utf8(), ids);
  if (!id_array) return fail(std::move(id_array.error()));
  auto dead_array = arrow::make_array<std::int64_t>(arrow::int64(), dead);
  if (!dead_array) return fail(std::move(dead_array.error()));
  ids.clear();
  dead.clear();
  return arrow::RecordBatch::make(deletion_mask_schema(),
                                  {std::move(*id_array), std::move(*dead_array)});
}

}  // namespace

Result<DeletesRef> write_version_deletes(BuildingVersion& version,
                                         const storage::ParquetContext& parquet,
                                         const DeletionMaskSet& set) {
  if (set.empty())
    return fail(TavroError::other(
        fmt::format("write_version_deletes: '{}' version {} has no deletions, so no mask object",
                    version.table_name(), version.version())));
  // The reader refuses a negative dead-through version, so such a mask would
  // make the published version unreadable: refuse it before anything is
  // written.
  for (const auto& [id, through] : set)
    if (through < 0)
      return fail(deletion_mask_format_error(version.table_name(), "_dead_through_version", ">= 0",
                                             std::to_string(through)));
  if (auto held = version.check_still_building(); !held) return fail(std::move(held.error()));
  auto url = version_deletes_url(version.table_url(), version.version());
  if (!url) return fail(std::move(url.error()));
  auto handle = storage::ObjectStoreHandle::resolve(version.registry(), *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));

  auto writer = storage::StorageWriter::open(parquet, *handle, deletion_mask_schema());
  if (!writer) return fail(storage::to_tavro_error(std::move(writer.error())));
  std::vector<std::optional<std::string>> ids;
  std::vector<std::optional<std::int64_t>> dead;
  ids.reserve(std::min(set.size(), kMaskBatchRows));
  dead.reserve(ids.capacity());
  auto flush = [&]() -> Status {
    auto batch = mask_batch(ids, dead);
    if (!batch) return fail(std::move(batch.error()));
    if (auto w = (*writer)->write(*batch); !w) return fail(storage::to_tavro_error(w.error()));
    return {};
  };
  for (const auto& [id, through] : set) {
    ids.emplace_back(id);
    dead.emplace_back(through);
    if (ids.size() == kMaskBatchRows)
      if (auto f = flush(); !f) return fail(std::move(f.error()));
  }
  if (!ids.empty())
    if (auto f = flush(); !f) return fail(std::move(f.error()));
  if (auto closed = (*writer)->close(); !closed)
    return fail(storage::to_tavro_error(std::move(closed.error())));
  failpoint(failpoints::kAfterMaskWrite);

  auto digests = digest_parquet_object(*handle, *path);
  if (!digests) return fail(std::move(digests.error()));
  DeletesRef ref{url->text(), set.size(), std::move(digests->artifact)};
  version.carry_deletes(ref);
  return ref;
}

}  // namespace tavro::store
