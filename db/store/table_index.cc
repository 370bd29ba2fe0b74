#include "db/store/table_index.h"

#include <fmt/format.h>

#include "db/storage/url.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store";
// Every bundle has a manifest; the cache keys remote bundles by its bytes.
constexpr std::string_view kBundleManifest = "manifest.json";

// The segment's bundle at a local base path. A local root's bundle is used
// in place and must have its manifest there; a remote one is copied whole
// by the cache, which fails without it.
Result<std::filesystem::path> fetch_bundle(storage::IndexCache& files,
                                           const storage::StorageUrl& index_url) {
  return files.fetch_segment(
      index_url, [](const std::filesystem::path& base) -> Result<std::filesystem::path> {
        std::filesystem::path manifest = base;
        manifest += ".";
        manifest += kBundleManifest;
        std::error_code ec;
        if (!std::filesystem::exists(manifest, ec))
          return fail(TavroError::other(
              fmt::format("segment bundle has no {} at {}", kBundleManifest, manifest.string())));
        return base;
      });
}

}  // namespace

std::shared_ptr<const FetchedSegments> LocalIndexCache::find(
    const std::string& table, std::optional<std::int64_t> version) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{table, version});
  return it == entries_.end() ? nullptr : it->second;
}

void LocalIndexCache::insert(std::shared_ptr<const FetchedSegments> entry) {
  std::lock_guard lock(mu_);
  entries_[Key{entry->table_name, entry->version}] = std::move(entry);
}

void LocalIndexCache::evict_table(const std::string& table) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first.first == table; });
}

bool may_cache_index(const catalog::ResultTableRow& row, std::optional<std::int64_t> version) {
  return version.has_value() || row.status == "ready";
}

Result<std::shared_ptr<const FetchedSegments>> load_segmented_index(
    storage::IndexCache& files, LocalIndexCache& cache,
    const std::vector<catalog::SegmentRow>& segments, const catalog::ResultTableRow& row,
    std::optional<std::int64_t> version, bool cacheable) {
  if (segments.empty()) return nullptr;
  auto fetched = std::make_shared<FetchedSegments>();
  fetched->table_name = row.table_name;
  fetched->version = version;
  fetched->precision = row.storage_precision.value_or(config::StoragePrecision::F32);
  for (const catalog::SegmentRow& seg : segments) {
    Result<std::filesystem::path> base = [&]() -> Result<std::filesystem::path> {
      auto url = storage::StorageUrl::parse(seg.index_path);
      if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
      return fetch_bundle(files, *url);
    }();
    if (!base) {
      log::warn(kTarget, "Segment index unavailable, falling back to whole-table exact search",
                {{"table", row.table_name},
                 {"version", version ? std::to_string(*version) : std::string("none")},
                 {"segment", std::to_string(seg.segment_id)},
                 {"error", base.error().display()}});
      return nullptr;
    }
    fetched->segments.push_back(FetchedSegment{
        seg.segment_id, seg.version, static_cast<std::uint64_t>(seg.row_count), std::move(*base)});
  }
  std::shared_ptr<const FetchedSegments> done = std::move(fetched);
  if (cacheable) cache.insert(done);
  return done;
}

Result<std::shared_ptr<const FetchedSegments>> load_segment_indexes(
    storage::IndexCache& files, LocalIndexCache& cache, const catalog::ResultTableRow& row,
    std::optional<std::int64_t> version,
    const std::function<Result<std::vector<catalog::SegmentRow>>()>& resolve) {
  const bool cacheable = may_cache_index(row, version);
  if (cacheable)
    if (auto hit = cache.find(row.table_name, version)) return hit;
  auto segments = resolve();
  if (!segments) return fail(std::move(segments.error()));
  return load_segmented_index(files, cache, *segments, row, version, cacheable);
}

std::optional<std::uint32_t> recorded_vector_width(const catalog::ResultTableRow& row) {
  if (row.dimensions && *row.dimensions > 0) return static_cast<std::uint32_t>(*row.dimensions);
  return std::nullopt;
}

std::shared_ptr<const KeyedStringSet> collect_into_shared_set(std::span<const std::string> ids) {
  static const KeyedHash process_key = KeyedHash::fresh();
  auto set = std::make_shared<KeyedStringSet>(ids.size(), process_key, StringEqual{});
  for (const auto& id : ids) set->insert(id);
  return set;
}

}  // namespace tavro::store
