#pragma once

// A writer's lease on its building table, as the writer tests it locally
// before each step that publishes under the lease: the ended flag it shares
// with the lease keeper, and its keeper registration while it has one.

#include <atomic>
#include <memory>

#include "db/catalog/lease/lease_keeper.h"

namespace tavro::store {

struct WriterLease {
  // Set once the writer gave the lease up or promoted its row.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<catalog::LeaseHoldGuard> hold;
};

// Not ended, and, while registered with the keeper, not lost and not past the
// writer deadline of the last renewal. Reads atomics only.
inline bool lease_still_held(const WriterLease& lease) {
  if (lease.ended->load()) return false;
  if (!lease.hold) return true;
  return lease.hold->lease_held();
}

}  // namespace tavro::store
