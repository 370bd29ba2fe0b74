#pragma once

// Removing a source together with the result tables recorded for it: their
// catalog rows (none while one is still being built), their Parquet objects
// and index segment bundles, their registrations with the engine, and then
// the source's own row.

#include <string_view>

#include "base/tavro_error.h"
#include "db/store/result_store.h"

namespace tavro::store {

// For the current tenant; whether the source's row was deleted (false: the
// caller owns no row of that id). SourceBusy (nothing deleted) while a
// table of the source is built under a live lease. Object deletes are best
// effort: a failure is logged and left for the reconcile pass.
[[nodiscard]] Result<bool> remove_source(const ResultStore& store, std::string_view source_id);

}  // namespace tavro::store
