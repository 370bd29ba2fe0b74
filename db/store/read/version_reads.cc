// The store's reads of a ready table's current state: its current version's
// manifest (through the store's caches), the deletion mask of a version, the
// materialization manifest sidecar, and the digest of a table's data.

#include <fmt/format.h>

#include <algorithm>

#include "base/hex.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/version_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/result_store.h"
#include "db/store/write/object_names.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::store {
namespace {

constexpr std::string_view kReady = "ready";

TavroError unavailable(std::string_view table, std::int64_t version) {
  return TavroError::VersionUnavailable{std::string(table), version};
}

}  // namespace

Result<std::shared_ptr<const VersionManifest>> ResultStore::load_version_manifest(
    std::string_view table_name, const storage::StorageUrl& url, std::int64_t version) const {
  const VersionCacheKey key{std::string(table_name), url.text(), version};
  if (auto cached = caches_->manifest(key)) return cached;
  auto handle = storage::ObjectStoreHandle::resolve(*options_.registry, url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url.object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto exists = handle->head(*path);
  if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
  if (!*exists) return std::shared_ptr<const VersionManifest>{};
  auto bytes = handle->get(*path);
  if (!bytes) return fail(storage::to_tavro_error(std::move(bytes.error())));
  auto manifest = VersionManifest::from_json(*bytes);
  if (!manifest) return fail(std::move(manifest.error()));
  auto shared = std::make_shared<const VersionManifest>(std::move(*manifest));
  caches_->put_manifest(key, shared);
  return shared;
}

Result<ReadyVersion> ResultStore::resolve_ready_version(const catalog::ResultTableRow& row,
                                                        std::int64_t version) const {
  // The version row belongs to the table the caller already holds: no
  // tenant condition, whatever tenant the task has.
  auto found = db::run_unscoped(
      [&] { return catalog::VersionRepo(options_.catalog).get_version(row.table_name, version); });
  if (!found) return fail(std::move(found.error()));
  if (!*found || (*found)->status != kReady) return fail(unavailable(row.table_name, version));
  auto table_url = storage::StorageUrl::parse(row.parquet_path);
  if (!table_url) return fail(storage::to_tavro_error(std::move(table_url.error())));
  auto url = version_manifest_url(*table_url, version);
  if (!url) return fail(std::move(url.error()));
  auto manifest = load_version_manifest(row.table_name, *url, version);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!*manifest) return fail(unavailable(row.table_name, version));
  return ReadyVersion{(*found)->identity, std::move(*manifest), version};
}

Result<std::optional<MaterializationManifest>> read_materialization_manifest(
    const ResultStore& store, const storage::StorageUrl& table_url) {
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), table_url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = table_url.object_path_with_extension("materialization.json");
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto exists = handle->head(*path);
  if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
  if (!*exists) return std::optional<MaterializationManifest>{};
  auto bytes = handle->get(*path);
  if (!bytes) return fail(storage::to_tavro_error(std::move(bytes.error())));
  auto manifest = MaterializationManifest::deserialize(*bytes);
  if (!manifest) return fail(manifest.error().to_tavro_error());
  return std::optional<MaterializationManifest>(std::move(*manifest));
}

Result<CurrentTable> ResultStore::load_current_manifest(const catalog::ResultTableRow& row) const {
  if (row.current_version) {
    auto ready = resolve_ready_version(row, *row.current_version);
    if (!ready) return fail(std::move(ready.error()));
    return CurrentTable{
        row, CurrentTable::Versioned{ready->identity, std::move(ready->manifest), ready->version}};
  }
  auto url = storage::StorageUrl::parse(row.parquet_path);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  auto sidecar = read_materialization_manifest(*this, *url);
  if (!sidecar) return fail(std::move(sidecar.error()));
  if (*sidecar) return CurrentTable{row, CurrentTable::Unversioned{(*sidecar)->artifact}};
  auto handle = storage::ObjectStoreHandle::resolve(*options_.registry, *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto bytes = handle->get(*path);
  if (!bytes) return fail(storage::to_tavro_error(std::move(bytes.error())));
  return CurrentTable{row, CurrentTable::Unversioned{sha256_hex(*bytes)}};
}

Result<std::shared_ptr<const DeletionMaskSet>> ResultStore::load_version_masks(
    std::string_view table_name, const VersionManifest& manifest) const {
  // The key names the version's own mask object: a table of the same name
  // built anew writes its masks under another stem and never shares them.
  const VersionCacheKey key{std::string(table_name),
                            manifest.deletes ? manifest.deletes->url : std::string(),
                            manifest.version};
  if (auto cached = caches_->deletion_masks(key)) return cached;
  std::shared_ptr<const DeletionMaskSet> set;
  if (!manifest.deletes) {
    set = std::make_shared<const DeletionMaskSet>();
  } else {
    auto url = storage::StorageUrl::parse(manifest.deletes->url);
    if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
    auto handle = storage::ObjectStoreHandle::resolve(*options_.registry, *url);
    if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
    auto read = read_deletion_masks(table_name, *handle, parquet_);
    if (!read) return fail(std::move(read.error()));
    set = std::make_shared<const DeletionMaskSet>(std::move(*read));
  }
  caches_->put_deletion_masks(key, set);
  return set;
}

Result<SegmentSelection> ResultStore::resolve_segments(std::string_view table_name,
                                                       std::optional<std::int64_t> version) const {
  auto rows = catalog::SegmentRepo(options_.catalog).list_segments(table_name);
  if (!rows) return fail(std::move(rows.error()));
  SegmentSelection selection;
  selection.version = version;
  if (!version) {
    for (const auto& row : *rows) {
      if (row.version) continue;
      auto url = storage::StorageUrl::parse(row.index_path);
      if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
      selection.segments.push_back(
          SegmentLocation{std::move(*url), row.segment_id, 0, row.row_count});
    }
    selection.mask = std::make_shared<const DeletionMaskSet>();
    return selection;
  }
  auto found = db::run_unscoped(
      [&] { return catalog::VersionRepo(options_.catalog).get_version(table_name, *version); });
  if (!found) return fail(std::move(found.error()));
  if (!*found || (*found)->status != kReady) return fail(unavailable(table_name, *version));
  auto manifest_url = storage::StorageUrl::parse((*found)->manifest_path);
  if (!manifest_url) return fail(storage::to_tavro_error(std::move(manifest_url.error())));
  auto manifest = load_version_manifest(table_name, *manifest_url, *version);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!*manifest) return fail(unavailable(table_name, *version));
  auto mask = load_version_masks(table_name, **manifest);
  if (!mask) return fail(std::move(mask.error()));
  selection.mask = std::move(*mask);
  for (const auto& ref : (*manifest)->segments) {
    auto row = std::find_if(rows->begin(), rows->end(), [&](const catalog::SegmentRow& r) {
      return r.segment_id == ref.segment_id;
    });
    if (row == rows->end()) return fail(unavailable(table_name, *version));
    auto url = storage::StorageUrl::parse(row->index_path);
    if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
    selection.segments.push_back(
        SegmentLocation{std::move(*url), ref.segment_id, ref.version, row->row_count});
  }
  return selection;
}

}  // namespace tavro::store
