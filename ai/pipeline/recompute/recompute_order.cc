#include "ai/pipeline/recompute/recompute_order.h"

#include <algorithm>
#include <cassert>
#include <unordered_map>

namespace tavro::pipeline::recompute {

Result<std::vector<std::string>> order_dependents(std::string_view root,
                                                  const std::vector<store::DependentEdge>& edges) {
  std::unordered_map<std::string, std::size_t> in_degree{{std::string(root), 0}};
  std::unordered_map<std::string, std::vector<std::string>> adjacency;
  for (const auto& e : edges) {
    in_degree.try_emplace(e.input, 0);
    ++in_degree[e.dependent];
    adjacency[e.input].push_back(e.dependent);
  }
  // std::string compares by unsigned bytes: "Z" before "a", "ab" before "b".
  std::vector<std::string> ready;
  for (const auto& [name, degree] : in_degree)
    if (degree == 0) ready.push_back(name);
  std::sort(ready.begin(), ready.end());
  std::vector<std::string> order;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const std::string n = ready[i];
    order.push_back(n);
    auto next = adjacency.find(n);
    if (next == adjacency.end()) continue;
    std::vector<std::string> freed;
    for (const auto& d : next->second) {
      auto degree = in_degree.find(d);
      assert(degree != in_degree.end() && "every edge endpoint has an in-degree entry");
      if (--degree->second == 0) freed.push_back(d);
    }
    std::sort(freed.begin(), freed.end());
    ready.insert(ready.end(), freed.begin(), freed.end());
  }
  if (order.size() == in_degree.size()) return order;
  std::vector<std::string> remaining;
  for (const auto& [name, degree] : in_degree)
    if (degree > 0) remaining.push_back(name);
  assert(!remaining.empty() && "len mismatch implies a remaining node");
  return fail(TavroError::DependencyCycle{*std::min_element(remaining.begin(), remaining.end())});
}

Result<std::vector<std::string>> recompute_order(const RecomputeEnv& env,
                                                 const catalog::ResultTableRow& root) {
  auto edges = store::walk_dependent_edges(env.catalog, env.tenant, root.table_name);
  if (!edges) return fail(std::move(edges.error()));
  return order_dependents(root.table_name, *edges);
}

}  // namespace tavro::pipeline::recompute
