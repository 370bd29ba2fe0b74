#pragma once

// The result root as configured ([storage] result_root, else
// artifact_dir/tavro_db) and the identity of the storage it names: equal
// identities mean one physical root, whatever text each instance was given
// (a symlinked path, a trailing slash). A local root is created when it is
// missing; an in-memory root has no identity. Every refusal is a Config
// error naming the root.

#include <string>
#include <utility>

#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/storage/storage.h"

namespace tavro::storage {

[[nodiscard]] Result<std::pair<std::string, std::string>> resolve_result_root_identity(
    const config::TavroConfig& config, const StoreBuilders& builders = default_store_builders());

}  // namespace tavro::storage
