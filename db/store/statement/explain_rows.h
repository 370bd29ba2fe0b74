#pragma once

// The rows every EXPLAIN of a store statement answers with: one
// (plan_type, plan) pair of non-null text columns per line, as the engine's
// own EXPLAIN does, so clients read our lines the way they read the engine's.

#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"

namespace tavro::store {

// The schema of those rows.
arrow::SchemaPtr explain_schema();

// Sets `out`'s schema to explain_schema() and appends one batch holding the
// lines; `types` and `lines` are of equal length.
void set_explain_rows(engine::RoadOutcome& out,
                      const std::vector<std::optional<std::string>>& types,
                      const std::vector<std::optional<std::string>>& lines);

}  // namespace tavro::store
