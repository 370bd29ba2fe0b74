#include "db/store/artifact/artifact_reconcile.h"

#include <fmt/format.h>

#include "base/overloaded.h"
#include "db/store/artifact/artifact_store.h"
#include "db/store/manifest/artifact_manifest.h"
#include "db/store/recovery/reconcile_report.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store::reconcile";
constexpr std::string_view kModelsPrefix = "models/";

void push_keys(std::vector<std::string>& list, const std::vector<ArtifactListingEntry>& group) {
  for (const auto& e : group) list.push_back(e.key);
}

void credit_keys(ArtifactFindings& f, const std::vector<ArtifactListingEntry>& group) {
  for (const auto& e : group) f.reclaimed.insert(e.key);
}

const std::vector<ArtifactListingEntry>& group_of(const ArtifactListingGroups& groups,
                                                  const std::string& key) {
  static const std::vector<ArtifactListingEntry> kEmpty;
  auto it = groups.find(key);
  return it == groups.end() ? kEmpty : it->second;
}

// A failed reclaim is logged and deferred, never the pass's failure.
void reclaim_outcome(const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
                     const catalog::ReclaimOutcome& outcome, std::string_view prefix,
                     const std::vector<ArtifactListingEntry>& group, ArtifactFindings& f) {
  std::visit(
      overloaded{
          [&](const catalog::ReclaimOutcome::Referenced&) {
            push_keys(f.set_aside_artifacts, group);
          },
          [&](const catalog::ReclaimOutcome::StillStaging&) {
            push_keys(f.set_aside_artifacts, group);
          },
          [&](const catalog::ReclaimOutcome::Missing&) {},
          [&](const catalog::ReclaimOutcome::Reclaiming& r) {
            std::vector<std::string> extra;
            for (const auto& e : group) extra.push_back(e.location);
            auto deleted =
                reclaim_artifact_bundle(deletion_permit(r.location), registry, catalog, extra);
            if (!deleted) {
              log::warn(kTarget,
                        "reconcile: artifact reclaim failed; left reclaiming for the next "
                        "pass",
                        {{"artifact", std::string(prefix)}, {"error", deleted.error().display()}});
              push_keys(f.deferred, group);
              return;
            }
            KeySet gone(deleted->begin(), deleted->end());
            for (const auto& e : group)
              if (gone.contains(e.location)) f.reclaimed.insert(e.key);
          },
      },
      outcome.value);
}

void report_unreadable(const catalog::ArtifactRow& row, const TavroError& error,
                       const std::vector<ArtifactListingEntry>& group, ArtifactFindings& f) {
  log::warn(kTarget, "reconcile: manifest present but unreadable; reporting damaged",
            {{"prefix", row.prefix.text()}, {"error", error.display()}});
  push_keys(f.damaged_artifacts, group);
}

Status verify_referenced_artifact(storage::StorageRegistry& registry,
                                  const ArtifactReconcileOptions& o,
                                  const catalog::ArtifactRow& row,
                                  const std::vector<ArtifactListingEntry>& group,
                                  ArtifactFindings& f) {
  auto handle = storage::ObjectStoreHandle::resolve(registry, row.prefix);
  if (!handle) {
    report_unreadable(row, storage::to_tavro_error(std::move(handle.error())), group, f);
    return {};
  }
  auto manifest = read_artifact_manifest(*handle, row.prefix);
  if (!manifest) {
    if (manifest.error().is<storage::StorageError::NotPublished>()) {
      push_keys(f.damaged_artifacts, group);
      auto key = relative_object_key(
          o.root, fmt::format("{}/{}", row.prefix.text(), kArtifactManifestName));
      if (key) f.damaged_artifacts.push_back(*key);
      return {};
    }
    report_unreadable(row, storage::to_tavro_error(std::move(manifest.error())), group, f);
    return {};
  }
  // The manifest itself, then every file it lists, by name under the prefix.
  std::vector<std::pair<std::string, std::string>> claimed;  // (url text, object path)
  std::vector<std::string_view> names{kArtifactManifestName};
  for (const auto& e : manifest->files) names.push_back(e.name);
  for (std::string_view name : names) {
    auto path = object_path_under(row.prefix, name);
    if (!path) {
      report_unreadable(row, storage::to_tavro_error(std::move(path.error())), group, f);
      return {};
    }
    claimed.emplace_back(fmt::format("{}/{}", row.prefix.text(), name), std::move(*path));
  }
  auto again = storage::ObjectStoreHandle::resolve(registry, row.prefix);
  if (!again) return fail(storage::to_tavro_error(std::move(again.error())));
  for (const auto& [url, path] : claimed) {
    bool listed = false;
    for (const auto& e : group) listed = listed || e.location == path;
    if (listed) continue;
    auto present = again->head(path);
    if (!present) return fail(storage::to_tavro_error(std::move(present.error())));
    if (!*present)
      if (auto key = relative_object_key(o.root, url)) f.damaged_artifacts.push_back(*key);
  }
  return {};
}

Status reconcile_unreferenced_artifact(const catalog::TenantCatalog& catalog,
                                       storage::StorageRegistry& registry,
                                       const ArtifactReconcileOptions& o,
                                       const catalog::AnnotatedArtifact& a,
                                       const std::vector<ArtifactListingEntry>& group,
                                       ArtifactFindings& f) {
  if (a.live) return {};
  // A reclaiming row is the trace of a reclaim that began and did not
  // finish: it is taken up again whatever its age.
  const bool due = a.row.state == catalog::ArtifactState::Reclaiming || a.aged;
  if (!due) {
    push_keys(f.deferred, group);
    return {};
  }
  if (!o.apply) {
    credit_keys(f, group);
    return {};
  }
  auto outcome =
      catalog::ArtifactRepo(catalog).reclaim(a.row.prefix.text(), std::nullopt, std::nullopt);
  if (!outcome) return fail(std::move(outcome.error()));
  reclaim_outcome(catalog, registry, *outcome, a.row.prefix.text(), group, f);
  return {};
}

}  // namespace

ArtifactListingGroups group_artifact_listing(const std::vector<ArtifactListingEntry>& listing) {
  ArtifactListingGroups groups;
  for (const auto& e : listing)
    if (e.key.starts_with(kModelsPrefix)) groups[key_parent(e.key)].push_back(e);
  return groups;
}

Status reconcile_model_artifacts(const catalog::TenantCatalog& catalog,
                                 storage::StorageRegistry& registry,
                                 const ArtifactReconcileOptions& options,
                                 const ArtifactListingGroups& groups, ArtifactFindings& findings) {
  if (auto ok = check_reconcile_grace(options.lease, options.grace, options.apply); !ok) return ok;
  auto rows = catalog::ArtifactRepo(catalog).list_annotated(options.grace);
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& a : *rows) {
    auto key = relative_object_key(options.root, a.row.prefix.text());
    if (!key || !key->starts_with(kModelsPrefix)) continue;
    const auto& group = group_of(groups, *key);
    Status done =
        a.referenced
            ? verify_referenced_artifact(registry, options, a.row, group, findings)
            : reconcile_unreferenced_artifact(catalog, registry, options, a, group, findings);
    if (!done) return done;
    findings.artifact_prefixes.insert(*key);
  }
  return {};
}

Status reconcile_stray_artifact_dir(const catalog::TenantCatalog& catalog,
                                    storage::StorageRegistry& registry,
                                    const ArtifactReconcileOptions& options, std::string_view key,
                                    const std::vector<ArtifactListingEntry>& group,
                                    ArtifactFindings& findings) {
  if (auto ok = check_reconcile_grace(options.lease, options.grace, options.apply); !ok) return ok;
  const auto first = key.find('/');
  std::string_view rest = first == std::string_view::npos ? "" : key.substr(first + 1);
  const std::string segment(rest.substr(0, rest.find('/')));
  std::optional<TenantId> owner;
  if (segment != "_global") {
    auto t = parse_tenant_id(segment);
    if (!t) return {};  // not a tenant directory: not an artifact of any tenant
    owner = *t;
  }
  std::string_view root = options.root;
  while (root.ends_with('/')) root.remove_suffix(1);
  const std::string url = fmt::format("{}/{}", root, key);
  const catalog::ArtifactRepo repo(catalog);
  auto row = repo.get(url);
  if (!row) return fail(std::move(row.error()));
  if (*row) return {};
  for (const auto& e : group)
    if (e.last_modified > options.cutoff) {
      push_keys(findings.deferred, group);
      return {};
    }
  if (!options.apply) {
    credit_keys(findings, group);
    return {};
  }
  if (!db::is_unscoped() && catalog.current_tenant() != owner) return {};
  auto outcome = repo.reclaim(url, std::nullopt, std::optional<std::optional<TenantId>>(owner));
  if (!outcome) return fail(std::move(outcome.error()));
  reclaim_outcome(catalog, registry, *outcome, url, group, findings);
  return {};
}

Result<ArtifactFindings> reconcile_artifacts(const catalog::TenantCatalog& catalog,
                                             storage::StorageRegistry& registry,
                                             const ArtifactReconcileOptions& options,
                                             const std::vector<ArtifactListingEntry>& listing) {
  const ArtifactListingGroups groups = group_artifact_listing(listing);
  ArtifactFindings findings;
  if (auto ok = reconcile_model_artifacts(catalog, registry, options, groups, findings); !ok)
    return fail(std::move(ok.error()));
  for (const auto& [key, group] : groups) {
    if (findings.artifact_prefixes.contains(key)) continue;
    const ObjectClass cls = classify_object_key(key);
    if (cls.kind != ObjectClass::Kind::ModelArtifact) continue;
    if (options.segment && cls.segment != *options.segment) continue;
    if (auto ok = reconcile_stray_artifact_dir(catalog, registry, options, key, group, findings);
        !ok)
      return fail(std::move(ok.error()));
  }
  return findings;
}

}  // namespace tavro::store
