#include "db/store/artifact/freshness.h"

#include <set>

#include "db/catalog/repo/result_repo.h"
#include "db/store/artifact/reusable_table.h"
#include "db/store/manifest/object_keys.h"

namespace tavro::store {

Result<std::vector<DependentEdge>> direct_dependent_edges(const catalog::TenantCatalog& catalog,
                                                          const std::optional<TenantId>& tenant,
                                                          std::string_view input) {
  // The LIKE query only narrows (SQLite's LIKE ignores letter case); the
  // parsed anchors decide, byte for byte.
  auto rows = catalog::ResultRepo(catalog).list_ready_by_anchor_source(input, tenant);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<DependentEdge> edges;
  for (const auto& row : *rows) {
    if (!row.input_anchors_json) continue;
    auto anchors = parse_input_anchor_list(*row.input_anchors_json);
    if (!anchors) return fail(std::move(anchors.error()));
    for (const auto& a : *anchors)
      if (a.source == input) edges.push_back({std::string(input), row.table_name, a.kind});
  }
  return edges;
}

Result<std::vector<DependentEdge>> walk_dependent_edges(const catalog::TenantCatalog& catalog,
                                                        const std::optional<TenantId>& tenant,
                                                        std::string_view root) {
  struct Frame {
    std::string table;
    std::vector<DependentEdge> edges;
    std::size_t next = 0;
  };
  std::set<std::string> done;
  std::set<std::string> on_path{std::string(root)};
  std::vector<DependentEdge> out;
  auto first = direct_dependent_edges(catalog, tenant, root);
  if (!first) return fail(std::move(first.error()));
  std::vector<Frame> stack;
  stack.push_back({std::string(root), std::move(*first)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.edges.size()) {
      on_path.erase(top.table);
      done.insert(std::move(top.table));
      stack.pop_back();
      continue;
    }
    DependentEdge edge = top.edges[top.next++];
    if (on_path.contains(edge.dependent)) return fail(TavroError::DependencyCycle{edge.dependent});
    out.push_back(edge);
    if (done.contains(edge.dependent)) continue;
    on_path.insert(edge.dependent);
    auto below = direct_dependent_edges(catalog, tenant, edge.dependent);
    if (!below) return fail(std::move(below.error()));
    stack.push_back({edge.dependent, std::move(*below)});
  }
  return out;
}

std::string current_anchor_text(const CurrentTable& table) {
  if (const auto* v = std::get_if<CurrentTable::Versioned>(&table.state))
    return v->manifest ? v->manifest->identity : v->identity.value_or("");
  return std::get<CurrentTable::Unversioned>(table.state).digest;
}

CurrentDigest store_current_digest(const ResultStore& store) {
  return [&store](const catalog::ResultTableRow& row) -> Result<std::string> {
    auto current = store.load_current_manifest(row);
    if (!current) return fail(std::move(current.error()));
    return current_anchor_text(*current);
  };
}

Result<Staleness> staleness_of(const catalog::TenantCatalog& catalog,
                               const catalog::ResultTableRow& row,
                               std::string_view current_definition,
                               const CurrentDigest& current_digest) {
  if (!row.definition_hash || !row.input_anchors_json) return Staleness{Staleness::Untracked{}};
  std::vector<StaleReason> reasons;
  std::vector<std::string> unchecked;
  if (*row.definition_hash != current_definition)
    reasons.push_back(
        {StaleReason::DefinitionChanged{*row.definition_hash, std::string(current_definition)}});
  auto anchors = parse_input_anchor_list(*row.input_anchors_json);
  if (!anchors) return fail(std::move(anchors.error()));
  const catalog::ResultRepo repo(catalog);
  for (const auto& a : *anchors) {
    if (a.kind != AnchorKind::ResultDigest) {
      unchecked.push_back(a.source);
      continue;
    }
    auto upstream = repo.find_table(a.source);
    if (!upstream) return fail(std::move(upstream.error()));
    if (!*upstream) {
      reasons.push_back({StaleReason::InputGone{a.source}});
      continue;
    }
    auto digest = current_digest(**upstream);
    if (!digest) return fail(std::move(digest.error()));
    if (*digest != a.anchor)
      reasons.push_back({StaleReason::InputChanged{a.source, a.anchor, std::move(*digest)}});
  }
  if (!unchecked.empty())
    return Staleness{Staleness::Indeterminate{std::move(unchecked), std::move(reasons)}};
  if (!reasons.empty()) return Staleness{Staleness::Stale{std::move(reasons)}};
  return Staleness{Staleness::Fresh{}};
}

Result<std::optional<MaterializationManifest>> read_recorded_materialization(
    storage::StorageRegistry& registry, const catalog::ResultTableRow& row) {
  using Out = std::optional<MaterializationManifest>;
  auto url = storage::StorageUrl::parse(row.parquet_path);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  auto handle = storage::ObjectStoreHandle::resolve(registry, *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path_with_extension(kMaterializationSidecar);
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto body = handle->get(*path);
  if (!body) {
    if (body.error().is<storage::StorageError::NotFound>()) return Out{};
    return fail(storage::to_tavro_error(std::move(body.error())));
  }
  auto manifest = MaterializationManifest::deserialize(*body);
  if (!manifest) return fail(manifest.error().to_tavro_error());
  return Out(std::move(*manifest));
}

Result<MaterializationManifest> recorded_materialization(storage::StorageRegistry& registry,
                                                         const catalog::ResultTableRow& row) {
  auto m = read_recorded_materialization(registry, row);
  if (!m) return fail(std::move(m.error()));
  if (!*m) return fail(TavroError::MissingManifest{row.table_name});
  return std::move(**m);
}

Result<MaterializationManifest> recomputable_materialization(storage::StorageRegistry& registry,
                                                             const catalog::ResultTableRow& row) {
  auto m = read_recorded_materialization(registry, row);
  if (!m) return fail(std::move(m.error()));
  if (!*m) return fail(TavroError::NotRecomputable{row.table_name});
  return std::move(**m);
}

Result<ProducingDescriptor> materialized_descriptor_of(storage::StorageRegistry& registry,
                                                       const catalog::ResultTableRow& row) {
  auto m = recomputable_materialization(registry, row);
  if (!m) return fail(std::move(m.error()));
  return std::move(m->descriptor);
}

Result<ProducingDescriptor> recorded_descriptor_of(storage::StorageRegistry& registry,
                                                   const CurrentTable& table) {
  if (const auto* v = std::get_if<CurrentTable::Versioned>(&table.state); v && v->manifest)
    return v->manifest->delta.descriptor;
  return materialized_descriptor_of(registry, table.row);
}

}  // namespace tavro::store
