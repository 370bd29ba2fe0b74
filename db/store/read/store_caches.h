#pragma once

// What the store derives from the objects of a table version and keeps in
// memory: parsed version manifests, scan schemas and deletion masks.
//
// Entries are keyed by table name, the object path of the version's manifest
// and the version number. A name that another instance dropped and created
// again names new objects, so an entry of the old table is never served for
// the new one, whether or not this store saw the change. Each cache holds at
// most `capacity` entries and drops the least recently used first.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "db/store/manifest/version_manifest.h"
#include "db/store/read/table_providers.h"

namespace tavro::store {

struct VersionCacheKey {
  std::string table;
  // The version manifest's object URL.
  std::string object;
  std::int64_t version = 0;

  auto operator<=>(const VersionCacheKey&) const = default;
};

// A table state's segment indexes as loaded for search. What they are is
// the index subsystem's; the store only keeps them.
class LoadedSegmentIndex {
 public:
  virtual ~LoadedSegmentIndex() = default;
};

// The key of a table state's loaded segment indexes: the table, the Parquet
// object of its current incarnation (a table dropped and created again
// under its name never matches), and the version read (kUnversioned for
// the segments of a table without versions).
inline constexpr std::int64_t kUnversioned = std::numeric_limits<std::int64_t>::min();

// A bounded map of shared values, least recently used out first. Lookups
// and inserts take the lock for the map operation only.
template <typename V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::shared_ptr<const V> get(const VersionCacheKey& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const VersionCacheKey& key, std::shared_ptr<const V> value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    while (index_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void forget_table(std::string_view table) {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->first.table == table) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

 private:
  using Entry = std::pair<VersionCacheKey, std::shared_ptr<const V>>;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;
  std::map<VersionCacheKey, typename std::list<Entry>::iterator> index_;
};

class StoreCaches {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit StoreCaches(std::size_t capacity = kDefaultCapacity)
      : segment_indexes_(capacity),
        manifests_(capacity),
        scan_schemas_(capacity),
        deletion_masks_(capacity) {}

  std::shared_ptr<const LoadedSegmentIndex> segment_indexes(const VersionCacheKey& key) {
    return segment_indexes_.get(key);
  }
  void put_segment_indexes(const VersionCacheKey& key,
                           std::shared_ptr<const LoadedSegmentIndex> value) {
    segment_indexes_.put(key, std::move(value));
  }

  std::shared_ptr<const VersionManifest> manifest(const VersionCacheKey& key) {
    return manifests_.get(key);
  }
  void put_manifest(const VersionCacheKey& key, std::shared_ptr<const VersionManifest> value) {
    manifests_.put(key, std::move(value));
  }
  ScanSchemaPtr scan_schema(const VersionCacheKey& key) { return scan_schemas_.get(key); }
  void put_scan_schema(const VersionCacheKey& key, ScanSchemaPtr value) {
    scan_schemas_.put(key, std::move(value));
  }
  std::shared_ptr<const DeletionMaskSet> deletion_masks(const VersionCacheKey& key) {
    return deletion_masks_.get(key);
  }
  void put_deletion_masks(const VersionCacheKey& key,
                          std::shared_ptr<const DeletionMaskSet> value) {
    deletion_masks_.put(key, std::move(value));
  }

  // Drops every entry of the table, whatever its version; one cache at a
  // time.
  void forget_table(std::string_view table) {
    segment_indexes_.forget_table(table);
    manifests_.forget_table(table);
    scan_schemas_.forget_table(table);
    deletion_masks_.forget_table(table);
  }

  std::size_t manifest_entries() const { return manifests_.size(); }

 private:
  LruCache<LoadedSegmentIndex> segment_indexes_;
  LruCache<VersionManifest> manifests_;
  LruCache<ScanSchema> scan_schemas_;
  LruCache<DeletionMaskSet> deletion_masks_;
};

}  // namespace tavro::store
