#include "db/store/write/delete_after_cas.h"

#include <fmt/format.h>

#include <functional>

#include "db/catalog/repo/result_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store";

// Deletes one object and records it: present and deleted, absent
// (nothing), or failed (warned, and the run goes on).
void delete_recorded(const StoreObjects& store, const storage::ObjectStoreHandle& handle,
                     std::string_view path, std::string_view url_text, ReapedKeys& out,
                     const std::function<void(const std::string&)>& warn) {
  auto r = handle.delete_object(path);
  const std::optional<std::string> key = relative_object_key(store.root, url_text);
  if (!r) {
    warn(r.error().display());
    if (key) out.failed.insert(*key);
    return;
  }
  if (!*r && key) out.deleted.insert(*key);
}

void merge(ReapedKeys& into, ReapedKeys from) {
  into.deleted.merge(from.deleted);
  into.failed.merge(from.failed);
}

// Whether an object name is one of the table's: its stem, then its own
// extension, a version's "__v<N>" or a segment's "__seg<S>".
bool of_stem(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem)) return false;
  name.remove_prefix(stem.size());
  return name.starts_with('.') || name.starts_with("__v") || name.starts_with("__seg");
}

void delete_staging_files(const StoreObjects& store, const storage::ObjectStoreHandle& handle,
                          const storage::StorageUrl& table_url, std::string_view table,
                          ReapedKeys& out) {
  auto path = table_url.object_path();
  const std::string text = table_url.text();
  if (!path || !path->ends_with(".parquet")) return;
  const std::size_t slash = path->rfind('/');
  const std::size_t url_slash = text.rfind('/');
  if (slash == std::string::npos || url_slash == std::string::npos) return;
  const std::string dir = path->substr(0, slash);
  const std::string stem =
      path->substr(slash + 1, path->size() - slash - 1 - std::string_view(".parquet").size());
  objstore::ListOptions options;
  options.delimited = true;
  options.include_staging = true;
  auto listed = handle.list(dir, options);
  if (!listed) {
    log::warn(kTarget, "staging files of a dead writer not listed; left for reconcile",
              {{"table", table}, {"error", listed.error().display()}});
    return;
  }
  for (const auto& meta : *listed) {
    auto object = objstore::staged_object_location(meta.location);
    if (!object || !of_stem(std::string_view(*object).substr(dir.size() + 1), stem)) continue;
    const std::string name = meta.location.substr(meta.location.rfind('/') + 1);
    delete_recorded(store, handle, meta.location, text.substr(0, url_slash + 1) + name, out,
                    [&](const std::string& error) {
                      log::warn(kTarget, "staging file delete failed; left for reconcile",
                                {{"table", table}, {"object", name}, {"error", error}});
                    });
  }
}

using WarnSidecar = std::function<void(const catalog::SegmentRow&, std::string_view kind,
                                       const std::string& error)>;

// Every sidecar file of the segments; the first unparseable index path ends
// the run before anything of it or later segments is touched.
Result<ReapedKeys> delete_segment_files(const StoreObjects& store, std::string_view table,
                                        const std::vector<catalog::SegmentRow>& segments,
                                        std::string_view what, const WarnSidecar& warn) {
  ReapedKeys out;
  for (const auto& seg : segments) {
    auto url = storage::StorageUrl::parse(seg.index_path);
    if (!url)
      return fail(TavroError::other(
          fmt::format("{}: table '{}' segment {} has an unparseable index_path '{}': {}", what,
                      table, seg.segment_id, seg.index_path, url.error().display())));
    auto handle = storage::ObjectStoreHandle::resolve(store.registry, *url);
    if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
    for (std::string_view kind : kSegmentSidecarFiles) {
      auto file = segment_sidecar_url(*url, kind);
      if (!file) continue;
      auto path = file->object_path();
      if (!path) continue;
      delete_recorded(store, *handle, *path, file->text(), out,
                      [&](const std::string& error) { warn(seg, kind, error); });
    }
  }
  return out;
}

}  // namespace

bool is_guard_miss(const TavroError& e) {
  return e.as<TavroError::RowGone>() || e.as<TavroError::TenantMismatch>() ||
         e.as<TavroError::LeaseLost>() || e.as<TavroError::CasFailed>();
}

Result<ReapedKeys> purge_segments(const StoreObjects& store, const catalog::BuildingRowRef& ref) {
  catalog::SegmentRepo segments(store.catalog);
  auto rows = segments.list_segments(ref.table_name);
  if (!rows) return fail(std::move(rows.error()));
  auto out = delete_segment_files(
      store, ref.table_name, *rows, "purge_segments",
      [&](const catalog::SegmentRow& seg, std::string_view kind, const std::string& error) {
        log::warn(kTarget, "purge_segments: sidecar delete failed; left for reconcile to retry",
                  {{"table", ref.table_name},
                   {"segment", std::to_string(seg.segment_id)},
                   {"extension", std::string(kind)},
                   {"error", error}});
      });
  if (!out) return out;
  auto removed = segments.delete_segments(ref);
  if (!removed) return fail(std::move(removed.error()));
  return out;
}

Result<ReapedKeys> purge_segments_for_version(const StoreObjects& store, std::string_view table,
                                              std::int64_t version) {
  catalog::SegmentRepo segments(store.catalog);
  auto rows = segments.list_segments_for_version(table, version);
  if (!rows) return fail(std::move(rows.error()));
  auto out = delete_segment_files(
      store, table, *rows, "purge_segments_for_version",
      [&](const catalog::SegmentRow& seg, std::string_view kind, const std::string& error) {
        log::warn(kTarget, "purge_segments_for_version: sidecar delete failed; left for reconcile",
                  {{"table", std::string(table)},
                   {"version", std::to_string(version)},
                   {"segment", std::to_string(seg.segment_id)},
                   {"extension", std::string(kind)},
                   {"error", error}});
      });
  if (!out) return out;
  auto removed = segments.delete_version_segments(table, version);
  if (!removed) return fail(std::move(removed.error()));
  return out;
}

Result<ReapedKeys> reap_version_artifacts(const StoreObjects& store, std::string_view table,
                                          const storage::StorageUrl& table_url,
                                          std::int64_t version) {
  // Every name is formed before anything is deleted.
  std::vector<storage::StorageUrl> urls;
  for (auto derive : {version_parquet_url, version_deletes_url, version_manifest_url}) {
    auto url = derive(table_url, version);
    if (!url) return fail(std::move(url.error()));
    urls.push_back(std::move(*url));
  }
  ReapedKeys out;
  const std::string version_text = std::to_string(version);
  for (const auto& url : urls) {
    auto handle = storage::ObjectStoreHandle::resolve(store.registry, url);
    if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
    auto path = url.object_path();
    if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
    delete_recorded(store, *handle, *path, url.text(), out, [&](const std::string& error) {
      log::warn(kTarget, "reap_version_artifacts: delete failed; left for reconcile to retry",
                {{"table", std::string(table)},
                 {"version", version_text},
                 {"object", url.text()},
                 {"error", error}});
    });
  }
  failpoint(failpoints::kRecoveryMidVersionReap);
  auto segments = purge_segments_for_version(store, table, version);
  if (!segments) return segments;
  merge(out, std::move(*segments));
  return out;
}

Result<ReapedKeys> delete_objects_after_cas(const StoreObjects& store,
                                            const storage::StorageUrl& table_url,
                                            const catalog::BuildingRowRef& ref) {
  auto handle = storage::ObjectStoreHandle::resolve(store.registry, table_url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = table_url.object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  ReapedKeys out;
  delete_recorded(store, *handle, *path, table_url.text(), out, [&](const std::string& error) {
    log::warn(kTarget,
              "delete_objects_after_cas: Parquet delete failed; left for reconcile to retry",
              {{"table", ref.table_name}, {"error", error}});
  });
  auto sidecar = table_url.object_path_with_extension(kMaterializationSidecar);
  if (!sidecar) return fail(storage::to_tavro_error(std::move(sidecar.error())));
  delete_recorded(store, *handle, *sidecar,
                  swap_url_extension_text(table_url.text(), kMaterializationSidecar).value_or(""),
                  out, [&](const std::string& error) {
                    log::warn(kTarget,
                              "delete_objects_after_cas: manifest sidecar delete failed; left for "
                              "reconcile to retry",
                              {{"table", ref.table_name}, {"error", error}});
                  });
  // A table written as several objects carries its rows past the first in
  // the data names of versions 1, 2, ... in order; a building row has no
  // version yet, so each of them is this write's. A piece a reap cut short
  // already took stops the walk, and reconcile takes any left after it.
  for (std::int64_t i = 1;; ++i) {
    auto piece = version_parquet_url(table_url, i);
    if (!piece) break;
    auto piece_path = piece->object_path();
    if (!piece_path) break;
    bool failed = false;
    delete_recorded(store, *handle, *piece_path, piece->text(), out, [&](const std::string& error) {
      failed = true;
      log::warn(kTarget,
                "delete_objects_after_cas: piece delete failed; left for "
                "reconcile to retry",
                {{"table", ref.table_name}, {"object", piece->text()}, {"error", error}});
    });
    if (failed) break;
    const auto key = relative_object_key(store.root, piece->text());
    if (!key || !out.deleted.contains(*key)) break;
  }
  delete_staging_files(store, *handle, table_url, ref.table_name, out);
  auto purged = purge_segments(store, ref);
  if (!purged) return purged;
  merge(out, std::move(*purged));
  return out;
}

Result<ReapedKeys> delete_staging_files(const StoreObjects& store,
                                        const storage::StorageUrl& table_url,
                                        std::string_view table) {
  auto handle = storage::ObjectStoreHandle::resolve(store.registry, table_url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  ReapedKeys out;
  delete_staging_files(store, *handle, table_url, table, out);
  return out;
}

std::vector<std::string> segment_sidecar_keys(std::string_view root,
                                              const std::vector<catalog::SegmentRow>& segments) {
  std::vector<std::string> keys;
  for (const auto& seg : segments) {
    if (!storage::StorageUrl::parse(seg.index_path)) continue;
    for (std::string_view kind : kSegmentSidecarFiles) {
      auto text = segment_sidecar_url_text(seg.index_path, kind);
      if (!text) continue;
      if (auto key = relative_object_key(root, *text)) keys.push_back(std::move(*key));
    }
  }
  return keys;
}

void abort_open_uploads(storage::StorageRegistry& registry, std::string_view url_prefix,
                        std::string_view table) {
  auto left = [&](const std::string& error) {
    log::warn(kTarget, "Recovery: open uploads not aborted; reconcile aborts them",
              {{"table", std::string(table)}, {"error", error}});
  };
  auto url = storage::StorageUrl::parse(url_prefix);
  if (!url) return left(storage::to_tavro_error(std::move(url.error())).display());
  auto h = storage::ObjectStoreHandle::resolve(registry, *url);
  if (!h) return left(storage::to_tavro_error(std::move(h.error())).display());
  auto path = url->object_path();
  if (!path) return left(storage::to_tavro_error(std::move(path.error())).display());
  auto open = h->store()->list_uploads(*path);
  if (!open) return left(open.error().display());
  for (const auto& upload : *open) {
    if (auto st = h->store()->abort_upload(upload); !st) return left(st.error().display());
    log::warn(kTarget, "Recovery: aborted an upload its dead writer left open",
              {{"table", std::string(table)}, {"object", upload.location}});
  }
}

Result<KeySet> fail_and_delete_objects(const StoreObjects& store,
                                       const catalog::BuildingRowRef& ref,
                                       const storage::StorageUrl& table_url) {
  if (auto marked = catalog::ResultRepo(store.catalog).mark_failed(ref); !marked) {
    if (!is_guard_miss(marked.error())) return fail(std::move(marked.error()));
    log::warn(kTarget, "Recovery: row moved on; nothing deleted",
              {{"table", ref.table_name}, {"outcome", marked.error().display()}});
    return KeySet{};
  }
  if (auto stem = table_object_stem(table_url))
    abort_open_uploads(store.registry, *stem, ref.table_name);
  auto deleted = delete_objects_after_cas(store, table_url, ref);
  if (!deleted) {
    log::warn(kTarget,
              "Recovery: object delete after the fail CAS did not complete; reconcile reaps it",
              {{"table", ref.table_name}, {"error", deleted.error().display()}});
    return KeySet{};
  }
  return std::move(deleted->deleted);
}

}  // namespace tavro::store
