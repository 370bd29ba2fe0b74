#pragma once

// What the store knows of a table's index without loading it: whether a
// read of the table's index may be cached, the width its catalog row
// records, and the shared row-id sets that segment searches test. Loading
// and searching the segments is the index subsystem's.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/store/manifest/keyed_hash.h"

namespace tavro::store {

// Whether a read of the table may be cached: it names a version, or the
// table is ready.
bool may_cache_index(const catalog::ResultTableRow& row, std::optional<std::int64_t> version);

// The vector width the catalog row records (positive `dimensions`); none
// when the width must come from the table's index or vectors.
std::optional<std::uint32_t> recorded_vector_width(const catalog::ResultTableRow& row);

// A shared, immutable set of row ids for segment searches to test
// membership in; duplicates collapse.
std::shared_ptr<const KeyedStringSet> collect_into_shared_set(std::span<const std::string> ids);

}  // namespace tavro::store
