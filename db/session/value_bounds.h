#pragma once

// Internal to db/session: the largest value one statement may build.
//
// The engine keeps its working memory under the memory limit, but a single
// value (a string, a blob, a list) is built in ordinary memory outside it:
// repeat('x', 2e9) would take the process gigabytes past the limit before
// anything could stop it. The engine's functions that build a value whose
// size their arguments choose (repeat, lpad, rpad, range, generate_series,
// list_resize, array_resize, and the widths of printf and format, the
// occurrences of replace) are refused before they build one larger than
// the bound; the functions that join values (concat, ||, printf, format,
// replace, ...) are also refused once their result is larger, so no chain
// of them doubles a value past it.

#include <cstdint>

#include "base/tavro_error.h"

namespace tavro::engine {
class Engine;
}

namespace tavro::db {

// Installs the bound on the engine's own functions. Before the engine
// prepares any statement.
[[nodiscard]] Status bound_value_size(engine::Engine& engine, std::uint64_t max_value_bytes);

}  // namespace tavro::db
