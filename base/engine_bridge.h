#pragma once

#include <memory>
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

// An error of one of the engine's kinds that this system raises itself, in
// front of the engine (the client-SQL gate's refusals): it carries this key,
// and its text is the system's own, shown without the engine's name.
inline constexpr std::string_view kOwnTextKey = "tavro_own_text";
std::shared_ptr<const EngineError> own_engine_error(std::string type, std::string message);
bool is_own_engine_error(const EngineError& error);

// A table the engine did not find, told by the fields the engine's catalog
// error carries (never by its text, which also suggests other names):
// the error in our words, "table `x` does not exist", marked so that
// missing_table gives the name back. Nullptr for every other error.
std::shared_ptr<const EngineError> missing_table_error(const EngineError& engine_error);
std::optional<std::string> missing_table(const EngineError& error);

// Keeps the error and returns the token to put in the exception.
std::string stash_carried_error(TavroError error);

// The error stashed under the token, removed from the stash; nullopt when the
// token is unknown (never stashed, already taken, or evicted).
std::optional<TavroError> take_carried_error(std::string_view token);

}  // namespace tavro
