#pragma once

// Opening a table's index segments for search. A table's recorded segments
// are fetched as sidecar bundles to local paths (a file root's bundles are
// used in place, others are copied once into the content-addressed index
// cache) and kept, per process, in a cache keyed by (table, version): a
// named version never changes, and the unversioned state is cached only
// for a ready table, so no entry can go stale under a reader.
//
// If any segment of an unplaced table cannot be fetched, the whole set is
// given up with one warning and the table is searched exactly: a search
// over some of the segments would silently miss rows.
//
// The vector-index loader that turns the fetched bundles into a searchable
// index, the placement of segments on peers and the exact-search fallback
// belong to the index subsystem; what is here ends at the fetched bundles.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/result_table_row.h"
#include "db/catalog/segment_repo.h"
#include "db/storage/index_cache.h"
#include "db/store/keyed_hash.h"

namespace tavro::store {

// One segment whose bundle is on local disk: the loader reads
// "<base>.<kind>".
struct FetchedSegment {
  std::int64_t segment_id = 0;
  std::optional<std::int64_t> version;
  std::uint64_t row_count = 0;
  std::filesystem::path base;
};

// A table's segments, fetched, in resolve order (never empty).
struct FetchedSegments {
  std::string table_name;
  std::optional<std::int64_t> version;
  config::StoragePrecision precision = config::StoragePrecision::F32;
  std::vector<FetchedSegment> segments;
};

// The per-process cache of fetched segment sets; shared by all tasks. Two
// tasks that miss at once both fetch, and the later insert wins.
class LocalIndexCache {
 public:
  std::shared_ptr<const FetchedSegments> find(const std::string& table,
                                              std::optional<std::int64_t> version) const;
  void insert(std::shared_ptr<const FetchedSegments> entry);
  // Forgets every entry of the table (it was dropped or replaced).
  void evict_table(const std::string& table);

 private:
  using Key = std::pair<std::string, std::optional<std::int64_t>>;
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<const FetchedSegments>> entries_;
};

// Whether a read of the table may be cached: it names a version, or the
// table is ready.
bool may_cache_index(const catalog::ResultTableRow& row, std::optional<std::int64_t> version);

// Fetches the resolved segments in order, through `files`. No segments, or
// a segment that cannot be fetched (logged once): none. When `cacheable`,
// the result replaces the cache's entry for (table, version).
[[nodiscard]] Result<std::shared_ptr<const FetchedSegments>> load_segmented_index(
    storage::IndexCache& files, LocalIndexCache& cache,
    const std::vector<catalog::SegmentRow>& segments, const catalog::ResultTableRow& row,
    std::optional<std::int64_t> version, bool cacheable);

// The table's segments fetched for a local search: a cacheable read is
// answered from the cache when it can be; otherwise `resolve` lists the
// segments to search (those of the version, or the unversioned ones) and
// they are fetched as load_segmented_index does.
[[nodiscard]] Result<std::shared_ptr<const FetchedSegments>> load_segment_indexes(
    storage::IndexCache& files, LocalIndexCache& cache, const catalog::ResultTableRow& row,
    std::optional<std::int64_t> version,
    const std::function<Result<std::vector<catalog::SegmentRow>>()>& resolve);

// The vector width the catalog row records (positive `dimensions`); none
// when the width must come from the table's index or vectors.
std::optional<std::uint32_t> recorded_vector_width(const catalog::ResultTableRow& row);

// A shared, immutable set of row ids for segment searches to test
// membership in; duplicates collapse.
std::shared_ptr<const KeyedStringSet> collect_into_shared_set(std::span<const std::string> ids);

}  // namespace tavro::store
