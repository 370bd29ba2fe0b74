#include "ai/pipeline/recompute/recompute.h"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/pipeline/recompute/recompute_order.h"
#include "db/catalog/repo/result_repo.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::pipeline::recompute {

Result<RecomputeReport> recompute_with_dependents(const RecomputeEnv& env,
                                                  const catalog::ResultTableRow& row,
                                                  bool cascade) {
  // Every catalog read below, the replays' own included, answers for the
  // caller's tenant, whatever scope the calling thread was in.
  db::TenantScope scope(env.tenant);
  auto edges = store::walk_dependent_edges(env.catalog, env.tenant, row.table_name);
  if (!edges) return fail(std::move(edges.error()));
  RecomputeReport report;
  std::unordered_set<std::string> seen;
  for (const auto& e : *edges)
    if (seen.insert(e.dependent).second) report.dependents.push_back(e.dependent);

  if (!cascade) {
    auto one = recompute_one_table(env, row);
    if (!one) return fail(std::move(one.error()));
    report.recomputed.push_back(std::move(*one));
    return report;
  }
  auto order = recompute_order(env, row);
  if (!order) return fail(std::move(order.error()));
  const catalog::ResultRepo repo(env.catalog);
  for (const auto& name : *order) {
    // A caller that went away (or whose deadline passed) starts no further
    // replay; the tables replayed so far stay replayed.
    if (env.stop.stop_requested() ||
        (env.deadline && std::chrono::steady_clock::now() >= *env.deadline))
      return fail(TavroError::other(
          fmt::format("recompute sweep: the call ended before table '{}' was recomputed", name)));
    std::optional<catalog::ResultTableRow> current;
    if (name == row.table_name) {
      current = row;
    } else {
      auto found = repo.find_table(name);
      if (!found) return fail(std::move(found.error()));
      if (!*found)
        return fail(TavroError::catalog(
            fmt::format("recompute sweep: dependent table '{}' vanished mid-sweep", name)));
      current = std::move(**found);
    }
    auto one = recompute_one_table(env, *current);
    if (!one) return fail(std::move(one.error()));
    report.recomputed.push_back(std::move(*one));
  }
  return report;
}

}  // namespace tavro::pipeline::recompute
