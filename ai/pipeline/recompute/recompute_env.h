#pragma once

// What a recompute is given to work with: the catalog it walks and looks
// tables up in, the one tenant every read answers for (the caller's; never
// whatever scope a thread happens to be in), the result store whose
// manifests record each table's production, the verbs the replays run, and
// when the caller stops waiting: a replay that waits on a job gives up at
// the deadline or once the stop is requested, and leaves the job running.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "ai/pipeline/recompute/replay_verbs.h"
#include "base/tenant_id.h"
#include "db/catalog/tenant_catalog.h"
#include "db/store/result_store.h"

namespace tavro::pipeline::recompute {

struct RecomputeEnv {
  catalog::TenantCatalog catalog;
  std::optional<TenantId> tenant;
  std::shared_ptr<store::ResultStore> store;
  std::shared_ptr<const ReplayVerbs> verbs;
  std::stop_token stop = {};
  std::optional<std::chrono::steady_clock::time_point> deadline = {};
};

}  // namespace tavro::pipeline::recompute
