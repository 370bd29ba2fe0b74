#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/tavro_error.h"

namespace tavro {

// A TavroError raised inside the query engine (by one of our functions, scans
// or file systems) crosses the engine as an engine exception. The error itself
// waits here; the exception carries only a token under this extra-info key,
// and from_engine_error takes the error back unchanged.
inline constexpr std::string_view kCarriedErrorKey = "tavro_error";

// Keeps the error and returns the token to put in the exception.
std::string stash_carried_error(TavroError error);

// The error stashed under the token, removed from the stash; nullopt when the
// token is unknown (never stashed, already taken, or evicted).
std::optional<TavroError> take_carried_error(std::string_view token);

}  // namespace tavro
