#pragma once

// RELEASE: the bulk statements that hand back this process's job leases and
// the leases of the building tables its jobs write.

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/catalog/backend/handle.h"
#include "db/catalog/lease/lease_keeper.h"

namespace tavro::catalog {

struct ReleaseSweep {
  std::optional<std::uint64_t> jobs;
  std::optional<std::uint64_t> building;
};

// The two bulk statements of RELEASE, each in a transaction of its own.
ReleaseSweep run_release_sweeps(const Catalog& catalog, std::string_view claimant,
                                std::string_view writer);

struct ReleaseReport {
  std::optional<HoldRelease> holds;  // nullopt: Unobserved
  ReleaseSweep sweep;
  // Every lease confirmed handed back: exit status 0, else 3.
  bool confirmed() const;
  int exit_status() const { return confirmed() ? 0 : 3; }
};

// The process's RELEASE when no worker runs: the keeper's pass over its job
// holds (bounded by one heartbeat), then the sweeps.
ReleaseReport release_job_leases(LeaseKeeper& keeper, const Catalog& catalog,
                                 std::string_view claimant, std::string_view writer);

}  // namespace tavro::catalog
