#include "db/store/recovery/live_objects.h"

#include <set>
#include <utility>

#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/version_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/read/table_object.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/object_names.h"

namespace tavro::store {
namespace {

void add_key(const ResultStore& store, std::string_view url, LiveKeys& out) {
  if (auto key = relative_object_key(store.root_text(), url)) out.insert(std::move(*key));
}

// Whether piece `i` of a table written as several objects is there. A
// building table's pieces past its own object take the data names of
// versions 1, 2, ... in order, none of which it has yet.
Result<std::optional<storage::StorageUrl>> piece_object(const ResultStore& store,
                                                        const storage::StorageUrl& table_url,
                                                        std::int64_t i) {
  auto url = version_parquet_url(table_url, i);
  if (!url) return std::nullopt;
  auto object = head_table_object(store.registry(), url->text());
  if (!object) return fail(std::move(object.error()));
  if (!object->exists) return std::nullopt;
  return std::move(*url);
}

}  // namespace

Result<LiveKeys> table_live_objects(const ResultStore& store,
                                    const std::vector<catalog::ResultTableRow>& first,
                                    const std::vector<catalog::ResultTableRow>& second) {
  // Read once, before any table: a version whose writer still holds its
  // lease is live whatever its status says.
  auto held = catalog::VersionRepo(store.catalog()).list_reclaimable_building(true);
  if (!held) return fail(std::move(held.error()));
  std::set<std::pair<std::string, std::int64_t>> held_versions;
  for (const auto& v : *held) held_versions.emplace(v.table_name, v.version);

  LiveKeys out;
  const catalog::VersionRepo versions(store.catalog());
  const catalog::SegmentRepo segments(store.catalog());
  for (const auto* rows : {&first, &second}) {
    for (const auto& row : *rows) {
      auto url = storage::StorageUrl::parse(row.parquet_path);
      if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
      add_key(store, url->text(), out);

      auto listed = versions.list_versions(row.table_name);
      if (!listed) return fail(std::move(listed.error()));
      std::set<std::int64_t> live_versions;
      std::set<std::int64_t> listed_segments;
      for (const auto& v : *listed) {
        if (v.status != "ready" && !held_versions.contains({v.table_name, v.version})) continue;
        live_versions.insert(v.version);
        for (auto derive : {version_manifest_url, version_parquet_url, version_deletes_url})
          if (auto object = derive(*url, v.version)) add_key(store, object->text(), out);
        // A version lists objects other versions wrote (the fragments and
        // segments it carried over, a merge's sources' successors): each
        // lives while any live version lists it, whichever wrote it.
        if (v.status != "ready") continue;
        auto at = storage::StorageUrl::parse(v.manifest_path);
        if (!at) continue;
        auto manifest = store.load_version_manifest(row.table_name, *at, v.version);
        if (!manifest) return fail(std::move(manifest.error()));
        if (!*manifest) continue;  // recovery fails a ready version without one
        for (const auto& f : (*manifest)->fragments) add_key(store, f.url, out);
        if ((*manifest)->deletes) add_key(store, (*manifest)->deletes->url, out);
        for (const auto& seg : (*manifest)->segments) listed_segments.insert(seg.segment_id);
      }

      if (auto sidecar = swap_url_extension_text(url->text(), kMaterializationSidecar))
        add_key(store, *sidecar, out);
      // The pieces a building table has written so far; once it is ready,
      // its first version lists them.
      for (std::int64_t i = 1; row.status == "building"; ++i) {
        auto piece = piece_object(store, *url, i);
        if (!piece) return fail(std::move(piece.error()));
        if (!*piece) break;
        add_key(store, (*piece)->text(), out);
      }

      auto segs = segments.list_segments(row.table_name);
      if (!segs) return fail(std::move(segs.error()));
      for (const auto& seg : *segs) {
        // A segment built for a version lives and dies with that version:
        // one of a failed version whose reap did not finish is garbage.
        if (seg.version && !live_versions.contains(*seg.version) &&
            !listed_segments.contains(seg.segment_id))
          continue;
        if (!storage::StorageUrl::parse(seg.index_path)) continue;
        add_key(store, seg.index_path, out);
        for (auto& key : segment_sidecar_keys(store.root_text(), {seg})) out.insert(std::move(key));
      }
    }
  }
  return out;
}

Result<BuildingClass> classify_building_table(const ResultStore& store,
                                              const catalog::ResultTableRow& row) {
  using Kind = BuildingClass::Kind;
  // An unfinished replacement is never published: the table it would replace
  // is still live under that name.
  if (row.replaces) return BuildingClass{Kind::Reap, 0, {}};
  auto object = head_table_object(store.registry(), row.parquet_path);
  if (!object) return fail(std::move(object.error()));
  if (!object->exists) return BuildingClass{Kind::ParquetMissing, 0, {}};
  // Rows written as several objects reach the catalog only with the first
  // version that lists them: promoted alone, the table's own object would
  // hold only the first of its rows.
  auto piece = piece_object(store, object->url, 1);
  if (!piece) return fail(std::move(piece.error()));
  if (*piece) return BuildingClass{Kind::Reap, 0, {}};
  auto count = storage::probe_parquet_row_count(store.parquet(), object->handle);
  if (!count) return fail(storage::to_tavro_error(std::move(count.error())));
  if (!*count) return BuildingClass{Kind::Reap, 0, {}};
  auto sidecar = read_materialization_sidecar(object->handle, object->url);
  if (!sidecar) return fail(std::move(sidecar.error()));
  if (!*sidecar) return BuildingClass{Kind::Reap, 0, {}};
  auto keys = table_live_objects(store, {row}, {});
  if (!keys) return fail(std::move(keys.error()));
  return BuildingClass{Kind::Promote, **count, std::move(*keys)};
}

Result<bool> delete_root_object(const ResultStore& store, std::string_view key) {
  std::string_view root = store.root_text();
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  auto url = storage::StorageUrl::parse(fmt::format("{}/{}", root, key));
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  auto h = storage::ObjectStoreHandle::resolve(store.registry(), *url);
  if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto gone = h->delete_object(*path);
  if (!gone) return fail(storage::to_tavro_error(std::move(gone.error())));
  return *gone;
}

}  // namespace tavro::store
