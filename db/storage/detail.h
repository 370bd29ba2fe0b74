#pragma once

// Internal to db/storage: the environment readings and small pieces that the
// store builder and the store identity share, so both read a setting alike.

#include <string>
#include <string_view>

#include "db/storage/storage.h"

namespace tavro::storage::detail {

// The variable's value; empty when unset.
std::string env_text(const Environment& env, std::string_view key);
// "1", "y", "on", "yes" or "true", in any case.
bool env_flag(const Environment& env, std::string_view key);

StorageError driver_init(StorageScheme scheme, std::string reason);

// The endpoint of an R2 store: the settings' own endpoint, else the standard
// endpoint of their account.
[[nodiscard]] StorageResult<std::string> r2_endpoint(const CloudConfig* settings);

}  // namespace tavro::storage::detail
