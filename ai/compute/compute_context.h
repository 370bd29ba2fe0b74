#pragma once

// What the executor and the inline job run are given to work with: the
// configuration, the catalog, the database session the kind steps read
// through, the result store they write to, the lease keeper that keeps a
// claimed job alive, the instance id it is claimed under, the model cache
// the kinds that embed load their encoder through, and the stop of the
// request an inline job answers (a job run for a caller who went away is
// not worth finishing). The AI session
// builds one and calls down; nothing in the executor reaches the session
// itself, so the executor can be driven by any layer above it (a worker, a
// pipeline) that holds these parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "ai/inference/model_cache.h"
#include "db/catalog/catalog.h"
#include "db/catalog/lease.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/result_store.h"

namespace tavro::compute {

struct ComputeContext {
  std::shared_ptr<const config::TavroConfig> config;
  catalog::Catalog catalog;
  std::shared_ptr<db::Session> db_session;
  std::shared_ptr<store::ResultStore> store;
  std::shared_ptr<catalog::LeaseKeeper> lease_keeper;
  std::string instance_id;
  std::shared_ptr<inference::ModelCache> models;
  // Never stops unless set.
  std::stop_token stop{};
  // The configured CUDA device, recorded in the environment of what the
  // model kinds produce; none on the CPU.
  std::optional<std::uint32_t> cuda_ordinal;
};

}  // namespace tavro::compute
