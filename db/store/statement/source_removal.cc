#include "db/store/statement/source_removal.h"

#include <map>
#include <string>
#include <vector>

#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/source_repo.h"
#include "db/store/write/delete_after_cas.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::session";

void warn(std::string_view message, std::string_view path, std::string_view error) {
  log::warn(kTarget, std::string(message),
            {{"message", std::string(message)},
             {"path", std::string(path)},
             {"error", std::string(error)}});
}

// The table's Parquet object, then the bundle of each of its segments;
// problems are logged and skipped.
void delete_table_objects(const ResultStore& store, const catalog::ResultTableRow& row,
                          const std::vector<std::string>& index_paths) {
  auto url = storage::StorageUrl::parse(row.parquet_path);
  if (!url) {
    warn("Invalid parquet path on result-table row, skipping delete", row.parquet_path,
         url.error().display());
    return;
  }
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *url);
  if (!handle) {
    warn("Driver init failed during cleanup", row.parquet_path, handle.error().display());
    return;
  }
  auto path = url->object_path();
  auto deleted = path ? handle->delete_object(*path)
                      : storage::StorageResult<bool>(std::unexpected(path.error()));
  if (!deleted)
    warn("Failed to delete parquet object", row.parquet_path, deleted.error().display());

  for (const auto& index_path : index_paths) {
    auto index = storage::StorageUrl::parse(index_path);
    if (!index) {
      warn("Invalid segment index path on result-table row, skipping delete", index_path,
           index.error().display());
      continue;
    }
    auto index_handle = storage::ObjectStoreHandle::resolve(store.registry(), *index);
    if (!index_handle) {
      warn("Index driver init failed during cleanup", index_path, index_handle.error().display());
      continue;
    }
    for (std::string_view ext : kSegmentSidecarFiles) {
      auto sidecar = index->object_path_with_extension(ext);
      auto gone = sidecar ? index_handle->delete_object(*sidecar)
                          : storage::StorageResult<bool>(std::unexpected(sidecar.error()));
      if (!gone) {
        warn("Failed to delete sidecar bundle", index_path, gone.error().display());
        break;
      }
    }
  }
}

}  // namespace

Result<bool> remove_source(const ResultStore& store, std::string_view source_id) {
  const catalog::ResultRepo results(store.catalog());
  auto dependents = results.list_dependents(source_id, std::nullopt, std::nullopt);
  if (!dependents) return fail(std::move(dependents.error()));
  // Every segment's path, before anything is deleted: the rows that name
  // them go with their tables.
  std::map<std::string, std::vector<std::string>> index_paths;
  const catalog::SegmentRepo segments(store.catalog());
  for (const auto& table : *dependents) {
    auto rows = segments.list_segments(table.table_name);
    if (!rows) return fail(std::move(rows.error()));
    auto& paths = index_paths[table.table_name];
    for (const auto& s : *rows) paths.push_back(s.index_path);
  }
  auto deleted = results.delete_for_source(source_id);
  if (!deleted) return fail(std::move(deleted.error()));
  for (const auto& row : *deleted) delete_table_objects(store, row, index_paths[row.table_name]);
  auto gone = catalog::SourceRepo(store.catalog()).delete_source(source_id);
  if (!gone) return fail(std::move(gone.error()));
  for (const auto& row : *deleted) store.unregister_table(row.table_name);
  return *gone > 0;
}

}  // namespace tavro::store
