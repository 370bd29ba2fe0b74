#include "db/catalog/lease/release.h"

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/jobs_repo.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {

ReleaseSweep run_release_sweeps(const Catalog& catalog, std::string_view claimant,
                                std::string_view writer) {
  constexpr std::string_view kTarget = "tavro_ai::fine_tune::worker";
  ReleaseSweep sweep;
  const std::string now = now_stamp();
  auto jobs = catalog.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return release_instance_leases_in(c, now, claimant);
  });
  if (jobs)
    sweep.jobs = *jobs;
  else
    log::warn(kTarget, "RELEASE: the jobs sweep failed; leases left to expiry",
              {{"error", TavroError::backend(jobs.error()).display()}});
  auto building = catalog.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return release_linked_building_leases(c, claimant, writer);
  });
  if (building)
    sweep.building = *building;
  else
    log::warn(kTarget,
              "RELEASE: the linked building-table sweep failed; the successor backs off once",
              {{"error", TavroError::backend(building.error()).display()}});
  return sweep;
}

bool ReleaseReport::confirmed() const {
  return holds && holds->failed == 0 && holds->released + holds->not_required == holds->attempted &&
         sweep.jobs && sweep.building;
}

ReleaseReport release_job_leases(LeaseKeeper& keeper, const Catalog& catalog,
                                 std::string_view claimant, std::string_view writer) {
  ReleaseReport report;
  auto holds = keeper.release_job_holds(keeper.timing().heartbeat);
  if (holds) {
    report.holds = *holds;
  } else {
    log::warn("tavro_ai::session", "release_job_leases: the keeper's per-hold pass failed",
              {{"error", holds.error().display()}});
  }
  report.sweep = run_release_sweeps(catalog, claimant, writer);
  return report;
}

}  // namespace tavro::catalog
