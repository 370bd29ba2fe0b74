#pragma once

// What a graph pipeline is given to work with: the configuration, the
// database session it reads through (under the tenant current when it
// runs), the result store it writes to, and, when it runs as a job, the
// attempt its tables are begun under and the check that asks the job's row
// whether it was cancelled. The job executor fills it from its own context;
// the pipelines never reach the executor or the AI session.

#include <functional>
#include <memory>
#include <optional>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_repo.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/result_store.h"

namespace tavro::pipeline::graph {

struct GraphEnv {
  std::shared_ptr<const config::TavroConfig> config;
  std::shared_ptr<db::Session> db_session;
  std::shared_ptr<store::ResultStore> store;
  std::optional<catalog::JobAttemptRef> job;
  // JobCancelled once the job's row asks for cancellation; none: never.
  std::function<Status()> ensure_not_cancelled;
};

// A graph pipeline's answer: the ready table, and whether it was an earlier
// identical result returned instead of building.
struct GraphTable {
  catalog::ResultTableRow row;
  bool reused = false;
};

}  // namespace tavro::pipeline::graph
