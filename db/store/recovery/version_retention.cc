#include "db/store/recovery/version_retention.h"

#include <algorithm>
#include <vector>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/row_guards.h"
#include "db/catalog/repo/version_repo.h"
#include "db/store/write/failpoint.h"
#include "platform/telemetry/log.h"

namespace tavro::store {

Result<RetiredVersions> retire_expired_versions(const ResultStore& store,
                                                const catalog::ResultTableRow& row,
                                                std::chrono::system_clock::time_point cutoff,
                                                bool apply) {
  RetiredVersions out;
  if (!row.current_version) return out;
  const catalog::VersionRepo versions(store.catalog());
  auto listed = versions.list_versions(row.table_name);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<const catalog::VersionRow*> ready;
  for (const auto& v : *listed)
    if (v.status == "ready") ready.push_back(&v);
  std::sort(ready.begin(), ready.end(),
            [](const auto* a, const auto* b) { return a->version < b->version; });
  const catalog::RowTenantScope scope = catalog::effective_tenant(store.catalog().current_tenant());
  const catalog::Instant until = catalog::Instant::from_system(cutoff);
  for (std::size_t i = 0; i + 1 < ready.size(); ++i) {
    const catalog::VersionRow& v = *ready[i];
    if (v.version >= *row.current_version) break;
    // Versions are published one after another on their parent, so the
    // next ready version is the one that took this one's place.
    const catalog::VersionRow& successor = *ready[i + 1];
    if (!successor.completed_at) continue;
    const auto superseded = catalog::parse_catalog_timestamp(*successor.completed_at);
    if (!superseded || *superseded > until) continue;
    ++out.expired;
    if (!apply) continue;
    auto gone = versions.delete_version(row.table_name, v.version, scope);
    if (!gone) return fail(std::move(gone.error()));
    if (*gone) ++out.retired;
    failpoint(failpoints::kRetentionAfterVersionDelete);
  }
  if (out.retired)
    log::info("tavro_db::store::reconcile", "reconcile: superseded versions retired",
              {{"table", row.table_name}, {"versions", static_cast<std::int64_t>(out.retired)}});
  return out;
}

}  // namespace tavro::store
