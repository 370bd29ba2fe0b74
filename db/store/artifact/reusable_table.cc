#include "db/store/artifact/reusable_table.h"

#include <algorithm>

#include "base/error_cause.h"
#include "db/catalog/repo/result_repo.h"
#include "db/store/manifest/anchor_sets.h"
#include "db/store/manifest/json_read.h"
#include "db/store/read/table_object.h"

namespace tavro::store {

Result<std::vector<InputAnchor>> parse_input_anchor_list(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(TavroError::Json{std::make_shared<JsonError>(std::move(value.error()))});
  auto anchors = read_input_anchors(*value);
  if (!anchors)
    return fail(TavroError::Json{std::make_shared<JsonError>(std::move(anchors.error()))});
  return std::move(*anchors);
}

Result<std::vector<catalog::ResultTableRow>> matching_ready_tables(
    const catalog::TenantCatalog& catalog, std::string_view definition_hash,
    const std::vector<InputAnchor>& anchors) {
  auto target = collect_complete_entries(anchors);
  if (!target) return std::vector<catalog::ResultTableRow>{};
  auto rows = catalog::ResultRepo(catalog).list_ready_by_definition(definition_hash);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<catalog::ResultTableRow> kept;
  for (auto& row : *rows) {
    if (!row.input_anchors_json) continue;
    auto recorded = parse_input_anchor_list(*row.input_anchors_json);
    if (!recorded) return fail(std::move(recorded.error()));
    if (same_anchor_set(*recorded, *target)) kept.push_back(std::move(row));
  }
  // The query orders too, but by the catalog's collation; this order is the
  // one every caller relies on.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const catalog::ResultTableRow& a, const catalog::ResultTableRow& b) {
                     if (a.created_at != b.created_at) return a.created_at > b.created_at;
                     return a.table_name > b.table_name;
                   });
  return kept;
}

Result<std::optional<catalog::ResultTableRow>> first_present_table(
    storage::StorageRegistry& registry, const std::vector<catalog::ResultTableRow>& candidates) {
  for (const auto& row : candidates) {
    auto object = head_table_object(registry, row.parquet_path);
    if (!object) return fail(std::move(object.error()));
    if (object->exists) return std::optional<catalog::ResultTableRow>(row);
  }
  return std::optional<catalog::ResultTableRow>{};
}

Result<std::optional<catalog::ResultTableRow>> find_reusable_table(
    const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
    std::string_view definition_hash, const std::vector<InputAnchor>& anchors) {
  auto candidates = matching_ready_tables(catalog, definition_hash, anchors);
  if (!candidates) return fail(std::move(candidates.error()));
  return first_present_table(registry, *candidates);
}

}  // namespace tavro::store
