#include "db/store/statement/source_removal.h"

#include <map>
#include <string>
#include <vector>

#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/repo/version_repo.h"
#include "db/store/statement/statement_road.h"

namespace tavro::store {

Result<bool> remove_source(const ResultStore& store, std::string_view source_id) {
  const catalog::ResultRepo results(store.catalog());
  auto dependents = results.list_dependents(source_id, std::nullopt, std::nullopt);
  if (!dependents) return fail(std::move(dependents.error()));
  // Every segment's path and every version, before anything is deleted: the
  // rows that name them go with their tables. Each table's objects then go
  // as a dropped table's do (its object, materialization sidecar, versions
  // and segment bundles), so that nothing is left for reconcile to find.
  std::map<std::string, catalog::RemovedTable> owned;
  const catalog::SegmentRepo segments(store.catalog());
  const catalog::VersionRepo versions(store.catalog());
  for (const auto& table : *dependents) {
    auto& removed = owned[table.table_name];
    auto rows = segments.list_segments(table.table_name);
    if (!rows) return fail(std::move(rows.error()));
    for (const auto& s : *rows) removed.index_paths.push_back(s.index_path);
    auto listed = versions.list_versions(table.table_name);
    if (!listed) return fail(std::move(listed.error()));
    for (const auto& v : *listed) removed.versions.push_back(v.version);
  }
  auto deleted = results.delete_for_source(source_id);
  if (!deleted) return fail(std::move(deleted.error()));
  for (const auto& row : *deleted) {
    auto& removed = owned[row.table_name];
    removed.row = row;
    // A failed delete is logged per object by the reclaim and left for
    // reconcile; the source still goes.
    (void)reclaim_table_objects(store, removed);
  }
  auto gone = catalog::SourceRepo(store.catalog()).delete_source(source_id);
  if (!gone) return fail(std::move(gone.error()));
  for (const auto& row : *deleted) store.unregister_table(row.table_name);
  return *gone > 0;
}

}  // namespace tavro::store
