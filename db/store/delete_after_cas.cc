#include "db/store/delete_after_cas.h"

#include <fmt/format.h>

#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store";

// Records one delete: present and deleted, absent (nothing), or failed.
void classify(const StoreObjects& store, const storage::StorageResult<bool>& r,
              const std::optional<std::string>& url_text, DeleteOutcome& out,
              const std::function<void(const std::string&)>& warn) {
  std::optional<std::string> key;
  if (url_text) key = relative_object_key(store.root, *url_text);
  if (!r) {
    warn(r.error().display());
    if (key) out.failed.insert(*key);
    return;
  }
  if (!*r && key) out.deleted.insert(*key);
}

}  // namespace

Result<DeleteOutcome> purge_segments(const StoreObjects& store,
                                     const catalog::BuildingRowRef& ref) {
  catalog::SegmentRepo segments(store.catalog);
  auto rows = segments.list_segments(ref.table_name);
  if (!rows) return fail(std::move(rows.error()));
  DeleteOutcome out;
  for (const auto& seg : *rows) {
    auto url = storage::StorageUrl::parse(seg.index_path);
    if (!url)
      return fail(TavroError::other(fmt::format(
          "purge_segments: table '{}' segment {} has an unparseable index_path '{}': {}",
          ref.table_name, seg.segment_id, seg.index_path, url.error().display())));
    auto handle = storage::ObjectStoreHandle::resolve(store.registry, *url);
    if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
    for (std::string_view ext : kSegmentSidecarFiles) {
      auto path = url->object_path_with_extension(ext);
      if (!path) continue;
      auto r = handle->delete_object(*path);
      classify(store, r, swap_url_extension_text(seg.index_path, ext), out,
               [&](const std::string& error) {
                 log::warn(kTarget,
                           "purge_segments: sidecar delete failed; left for reconcile to retry",
                           {{"table", ref.table_name},
                            {"segment", seg.segment_id},
                            {"extension", ext},
                            {"error", error}});
               });
    }
  }
  auto removed = segments.delete_segments(ref);
  if (!removed) return fail(std::move(removed.error()));
  return out;
}

Result<DeleteOutcome> delete_objects_after_cas(const StoreObjects& store,
                                               const storage::StorageUrl& table_url,
                                               const catalog::BuildingRowRef& ref) {
  auto handle = storage::ObjectStoreHandle::resolve(store.registry, table_url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = table_url.object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  DeleteOutcome out;
  classify(
      store, handle->delete_object(*path), table_url.text(), out, [&](const std::string& error) {
        log::warn(kTarget,
                  "delete_objects_after_cas: Parquet delete failed; left for reconcile to retry",
                  {{"table", ref.table_name}, {"error", error}});
      });
  auto sidecar = table_url.object_path_with_extension(kMaterializationSidecar);
  if (!sidecar) return fail(storage::to_tavro_error(std::move(sidecar.error())));
  classify(store, handle->delete_object(*sidecar),
           swap_url_extension_text(table_url.text(), kMaterializationSidecar), out,
           [&](const std::string& error) {
             log::warn(kTarget,
                       "delete_objects_after_cas: manifest sidecar delete failed; left for "
                       "reconcile to retry",
                       {{"table", ref.table_name}, {"error", error}});
           });
  auto purged = purge_segments(store, ref);
  if (!purged) return fail(std::move(purged.error()));
  out.deleted.merge(purged->deleted);
  out.failed.merge(purged->failed);
  return out;
}

}  // namespace tavro::store
