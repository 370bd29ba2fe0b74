#pragma once

// What the executor and the inline job run are given to work with: the
// configuration, the catalog, the database session the kind steps read
// through, the result store they write to, the lease keeper that keeps a
// claimed job alive and the instance id it is claimed under. The AI session
// builds one and calls down; nothing in the executor reaches the session
// itself, so the executor can be driven by any layer above it (a worker, a
// pipeline) that holds these parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "db/catalog/catalog.h"
#include "db/catalog/lease.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/result_store.h"

namespace tavro::inference {
class ModelCache;
}

namespace tavro::compute {

struct ComputeContext {
  std::shared_ptr<const config::TavroConfig> config;
  catalog::Catalog catalog;
  std::shared_ptr<db::Session> db_session;
  std::shared_ptr<store::ResultStore> store;
  std::shared_ptr<catalog::LeaseKeeper> lease_keeper;
  std::string instance_id;
  // The kinds that run models load them here; none for a caller without
  // models (a worker that runs no model kinds).
  std::shared_ptr<inference::ModelCache> model_cache;
  // The configured CUDA device, recorded in the environment of what the
  // model kinds produce; none on the CPU.
  std::optional<std::uint32_t> cuda_ordinal;
};

}  // namespace tavro::compute
