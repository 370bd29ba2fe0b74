#pragma once

// Recompute: brings a derived table up to date by replaying its recorded
// production, alone or with every table derived from it (a cascade), and
// reports every table that depends on it. Tables are replayed one after
// another; a failed cascade is not rolled back.

#include <string>
#include <vector>

#include "ai/pipeline/recompute/derived_table_replay.h"

namespace tavro::pipeline::recompute {

struct RecomputeReport {
  // In the order the tables were recomputed.
  std::vector<RecomputedTable> recomputed;
  // Every table that depends on the requested one, directly or not, once
  // each, in the order the dependents walk first met it.
  std::vector<std::string> dependents;
};

[[nodiscard]] Result<RecomputeReport> recompute_with_dependents(const RecomputeEnv& env,
                                                                const catalog::ResultTableRow& row,
                                                                bool cascade);

}  // namespace tavro::pipeline::recompute
