// Version expiry. Versions share objects: a statement's version lists its
// parent's fragments and segments, so an expired version's Parquet object,
// segment files and segment rows may still be read through any version
// kept (the current one, an older one at or above `before`, or one being
// built). They are removed only when no kept version lists them, and then
// with the last version that listed them, so nothing a kept version reads
// is lost and nothing is left behind once no version reads it.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "ai/pipeline/embedding_upkeep.h"
#include "db/catalog/repo/guard_miss.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/version_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/write/object_names.h"
#include "db/store/write/sidecar_bundle.h"
#include "platform/telemetry/log.h"

namespace tavro::pipeline {
namespace {

TavroError storage_failure(storage::StorageError e) {
  return storage::to_tavro_error(std::move(e));
}

bool expirable(const catalog::VersionRow& v, std::int64_t before,
               std::optional<std::int64_t> current) {
  return v.version < before && v.version != current &&
         (v.status == "ready" || v.status == "failed");
}

// What the kept versions list: their fragments' URLs and segment ids. A
// kept version whose manifest is not written yet (still building) lists
// only objects of its own and of its parent, which is either kept or can
// no longer be published on.
struct KeptObjects {
  std::set<std::string> fragments;
  std::set<std::int64_t> segments;

  void add(const store::VersionManifest& m) {
    for (const auto& f : m.fragments) fragments.insert(f.url);
    for (const auto& s : m.segments) segments.insert(s.segment_id);
  }
};

Result<KeptObjects> kept_objects(const store::ResultStore& store, const RefreshableTable& table,
                                 const std::vector<catalog::VersionRow>& kept) {
  KeptObjects out;
  if (const auto* v = std::get_if<store::CurrentTable::Versioned>(&table.current.state))
    out.add(*v->manifest);
  for (const auto& k : kept) {
    auto url = storage::StorageUrl::parse(k.manifest_path);
    if (!url) return fail(storage_failure(std::move(url.error())));
    auto manifest = store.load_version_manifest(table.row.table_name, *url, k.version);
    if (!manifest) return fail(std::move(manifest.error()));
    if (*manifest) out.add(**manifest);
  }
  return out;
}

// Removes one object; whether it was there to remove.
Result<bool> remove_object(const store::ResultStore& store, const storage::StorageUrl& url) {
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), url);
  if (!handle) return fail(storage_failure(std::move(handle.error())));
  auto path = url.object_path();
  if (!path) return fail(storage_failure(std::move(path.error())));
  auto absent = handle->delete_object(*path);
  if (!absent) return fail(storage_failure(std::move(absent.error())));
  return !*absent;
}

}  // namespace

Result<ExpireReport> expire_embedding_versions(const store::ResultStore& store,
                                               std::string_view table_name, std::int64_t before,
                                               const std::function<void()>& after_listing) {
  auto loaded = load_refreshable_table(store, table_name);
  if (!loaded) return fail(std::move(loaded.error()));
  const catalog::ResultTableRow& row = loaded->row;
  ExpireReport report{row.table_name, {}, 0};
  const catalog::VersionRepo versions_repo(store.catalog());
  auto versions = versions_repo.list_versions(row.table_name);
  if (!versions) return fail(std::move(versions.error()));
  std::sort(versions->begin(), versions->end(),
            [](const auto& a, const auto& b) { return a.version < b.version; });
  std::vector<catalog::VersionRow> expiring, kept;
  for (auto& v : *versions)
    (expirable(v, before, row.current_version) ? expiring : kept).push_back(std::move(v));
  if (expiring.empty()) return report;
  auto keep = kept_objects(store, *loaded, kept);
  if (!keep) return fail(std::move(keep.error()));
  auto table_url = storage::StorageUrl::parse(row.parquet_path);
  if (!table_url) return fail(storage_failure(std::move(table_url.error())));
  if (after_listing) after_listing();

  const catalog::SegmentRepo segments_repo(store.catalog());
  auto all_segments = segments_repo.list_segments(row.table_name);
  if (!all_segments) return fail(std::move(all_segments.error()));
  std::map<std::int64_t, catalog::SegmentRow> segment_rows;
  for (auto& s : *all_segments) segment_rows.emplace(s.segment_id, std::move(s));
  const auto scope = catalog::effective_tenant(store.catalog().current_tenant());
  for (const auto& v : expiring) {
    // What the version lists, read while its row still vouches for it; a
    // failed version may have no manifest.
    std::optional<std::shared_ptr<const store::VersionManifest>> manifest;
    if (auto url = storage::StorageUrl::parse(v.manifest_path); url) {
      auto loaded_manifest = store.load_version_manifest(row.table_name, *url, v.version);
      if (!loaded_manifest) return fail(std::move(loaded_manifest.error()));
      if (*loaded_manifest) manifest = *loaded_manifest;
    }
    auto deleted = versions_repo.delete_version(row.table_name, v.version, scope);
    if (!deleted) return fail(std::move(deleted.error()));
    // It left ready and failed meanwhile: someone else owns it now.
    if (!*deleted) continue;
    report.expired.push_back(v.version);

    std::vector<storage::StorageUrl> objects;
    for (auto name : {store::version_manifest_url, store::version_deletes_url}) {
      auto url = name(*table_url, v.version);
      if (!url) return fail(std::move(url.error()));
      objects.push_back(std::move(*url));
    }
    // Its own data, and the data it took over from versions expired
    // before it that only it still listed; never the table's first object
    // (which ranks before every version).
    std::set<std::string> fragments;
    auto data = store::version_parquet_url(*table_url, v.version);
    if (!data) return fail(std::move(data.error()));
    fragments.insert(data->text());
    std::set<std::int64_t> segments;
    for (const auto& [id, s] : segment_rows)
      if (s.version == v.version) segments.insert(id);
    if (manifest) {
      for (const auto& f : (*manifest)->fragments)
        if (f.version >= 0) fragments.insert(f.url);
      for (const auto& s : (*manifest)->segments) segments.insert(s.segment_id);
    }
    for (const auto& f : fragments) {
      if (keep->fragments.contains(f)) continue;
      auto url = storage::StorageUrl::parse(f);
      if (!url) return fail(storage_failure(std::move(url.error())));
      objects.push_back(std::move(*url));
    }
    std::vector<std::int64_t> dropped_segments;
    for (std::int64_t id : segments) {
      const auto s = segment_rows.find(id);
      // A segment of the table's first build, or one already gone.
      if (keep->segments.contains(id) || s == segment_rows.end() || !s->second.version) continue;
      auto index = storage::StorageUrl::parse(s->second.index_path);
      if (!index) return fail(storage_failure(std::move(index.error())));
      for (std::string_view kind : store::kSidecarKinds) {
        auto sidecar = store::segment_sidecar_url(*index, kind);
        if (!sidecar) return fail(std::move(sidecar.error()));
        objects.push_back(std::move(*sidecar));
      }
      dropped_segments.push_back(id);
    }
    for (const auto& url : objects) {
      auto removed = remove_object(store, url);
      if (!removed) {
        log::warn("pipeline/expiry", "version expiry stopped at an object it could not delete",
                  {{"table", row.table_name},
                   {"version", std::to_string(v.version)},
                   {"object", url.text()},
                   {"error", removed.error().display()}});
        return fail(std::move(removed.error()));
      }
      if (*removed) ++report.objects_removed;
    }
    // A kept version may list a segment this one built: its row stays.
    for (std::int64_t id : dropped_segments) {
      auto dropped = segments_repo.delete_segment(row.table_name, id);
      if (!dropped) return fail(std::move(dropped.error()));
      segment_rows.erase(id);
    }
  }
  if (!report.expired.empty()) {
    store.unregister_table(row.table_name);
    log::info("pipeline/expiry", "expired table versions",
              {{"table", row.table_name},
               {"versions", std::to_string(report.expired.size())},
               {"objects", std::to_string(report.objects_removed)}});
  }
  return report;
}

Result<ExpireReport> expire_embedding_versions(const store::ResultStore& store,
                                               std::string_view table_name, std::int64_t before) {
  return expire_embedding_versions(store, table_name, before, {});
}

}  // namespace tavro::pipeline
