#pragma once

// The order of a cascading recompute: a topological order of the tables
// derived from a root, so that every table comes after each of its inputs
// in the sweep. The ready list is first-in first-out; names freed by one
// table are sorted among themselves by their bytes and queued behind those
// freed earlier, so two runs over the same catalog give the same order.

#include <string>
#include <string_view>
#include <vector>

#include "ai/pipeline/recompute/recompute_env.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/store/artifact/freshness.h"

namespace tavro::pipeline::recompute {

// The order over the edges of a walk from `root`, the root first. An edge
// recorded twice is counted twice. DependencyCycle naming the smallest name
// that never became ready.
[[nodiscard]] Result<std::vector<std::string>> order_dependents(
    std::string_view root, const std::vector<store::DependentEdge>& edges);

// Walks the root's dependents for the environment's tenant and orders them;
// errors of the walk (a cycle it meets among them) unchanged.
[[nodiscard]] Result<std::vector<std::string>> recompute_order(const RecomputeEnv& env,
                                                               const catalog::ResultTableRow& root);

}  // namespace tavro::pipeline::recompute
