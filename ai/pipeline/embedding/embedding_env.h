#pragma once

// What embedding generation and refresh are given to work with: the
// configuration (batch sizes, segment rows), the database session they read
// sources through (under the tenant current when they run), the result
// store they write to, the model cache their encoder is loaded through,
// and, when they run as a job, the attempt their table is begun under and
// the check that asks whether the job should stop. The job executor and the
// AI session fill it; the pipelines never reach either.

#include <functional>
#include <memory>
#include <optional>

#include "ai/inference/model_cache.h"
#include "base/tavro_error.h"
#include "db/catalog/repo/result_repo.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/result_store.h"

namespace tavro::pipeline::embedding {

struct EmbeddingEnv {
  std::shared_ptr<const config::TavroConfig> config;
  std::shared_ptr<db::Session> db_session;
  std::shared_ptr<store::ResultStore> store;
  std::shared_ptr<inference::ModelCache> models;
  std::optional<catalog::JobAttemptRef> job;
  // An error once the work must stop (the job's row asks for cancellation,
  // the request that waits for it went away); none: never.
  std::function<Status()> ensure_not_stopped;
};

}  // namespace tavro::pipeline::embedding
