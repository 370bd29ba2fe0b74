#pragma once

// Rebuilding a recovered table's vector index from its Parquet object alone,
// as one segment over every row: the keys of `_row_id` and the vectors of
// `vector`, in file order. Batches without both columns in a usable type
// are skipped; a table with no usable row rebuilds to nothing. The segment
// is recorded through the recovery's claim (a lost claim is one of the
// four guard misses) and its files are whatever the segment's index build
// writes.

#include <cstdint>

#include "db/config/config.h"
#include "db/storage/parquet.h"
#include "db/storage/storage.h"
#include "db/store/write/building_table.h"
#include "db/store/write/segment_builder.h"

namespace tavro::store {

[[nodiscard]] Status rebuild_index(std::uint64_t width, const config::AnnIndexConfig& ann,
                                   BuildingTable& table, const storage::ParquetContext& parquet,
                                   const storage::ObjectStoreHandle& location,
                                   const catalog::ResultTableRow& row,
                                   SegmentIndexBuild build = {});

}  // namespace tavro::store
