#pragma once

// The start-up pass that makes every ready result table visible to SQL
// again, after recovery has settled what dead writers left. Rows it cannot
// use are skipped with a warning and stay unregistered; only a listing it
// cannot read or storage it cannot reach fails the pass, because either
// would leave the server serving with tables silently missing.
//
// Runs unscoped: every tenant's tables are registered, each visible to its
// own tenant only.

#include "base/tavro_error.h"
#include "db/store/result_store.h"

namespace tavro::store {

[[nodiscard]] Status register_existing_tables(const ResultStore& store);

}  // namespace tavro::store
