#include "db/store/recovery/index_rebuild.h"

#include <algorithm>

#include "db/storage/storage_error.h"

namespace tavro::store {

Status rebuild_index(std::uint64_t width, const config::AnnIndexConfig& ann, BuildingTable& table,
                     const storage::ParquetContext& parquet,
                     const storage::ObjectStoreHandle& location, const catalog::ResultTableRow& row,
                     SegmentIndexBuild build) {
  const config::StoragePrecision precision =
      row.storage_precision.value_or(config::StoragePrecision::F32);
  if (auto path = location.url().object_path(); !path)
    return fail(storage::to_tavro_error(std::move(path.error())));
  auto batches = storage::read_parquet_table(parquet, location);
  if (!batches) return fail(storage::to_tavro_error(std::move(batches.error())));

  std::vector<std::string> keys;
  std::vector<std::vector<float>> vectors;
  for (const auto& batch : *batches) {
    const arrow::Array ids = batch.column_by_name("_row_id");
    const arrow::Array vecs = batch.column_by_name("vector");
    if (!ids || ids.type()->id() != arrow::TypeId::Utf8) continue;
    if (!vecs || vecs.type()->id() != arrow::TypeId::FixedSizeList) continue;
    if (ids.length() == 0) continue;
    const arrow::Array items = vecs.child(0);
    for (std::int64_t i = 0; i < ids.length(); ++i) {
      if (items.type()->id() != arrow::TypeId::Float32)
        return fail(TavroError::other("Vector not Float32"));
      auto [begin, end] = vecs.list_range(i);
      const float* v = items.values<float>();
      keys.emplace_back(ids.bytes(i));
      vectors.emplace_back(v + begin, v + end);
    }
  }
  if (keys.empty()) return {};

  // One segment for the whole table, whatever the write path's segment size.
  SegmentBuilder builder(width, ann, precision, keys.size(), std::move(build), 1);
  if (auto pushed = builder.push(std::move(keys), std::move(vectors)); !pushed) return pushed;
  auto built = builder.finish();
  if (!built) return fail(std::move(built.error()));
  for (const auto& segment : built->segments)
    if (auto appended = table.append_segment(segment); !appended)
      return fail(std::move(appended.error()));
  return {};
}

}  // namespace tavro::store
