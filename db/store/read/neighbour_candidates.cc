#include "db/store/read/neighbour_candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "numerics/cosine_distance.h"

namespace tavro::store {
namespace {

// NaN after every number; equal distances (and NaN among NaN) by key.
bool ranks_before(const std::pair<std::string, float>& a, const std::pair<std::string, float>& b) {
  const bool a_nan = std::isnan(a.second), b_nan = std::isnan(b.second);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.second != b.second) return a.second < b.second;
  return a.first < b.first;
}

}  // namespace

std::expected<std::vector<std::pair<std::string, float>>, VectorError> rank_neighbour_candidates(
    const NeighbourCandidate& node, std::span<const NeighbourCandidate> candidates, std::size_t k) {
  std::vector<std::pair<std::string, float>> ranked;
  ranked.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (c.vector.size() != node.vector.size()) {
      return std::unexpected(VectorError{VectorError::LabelledDimensionMismatch{
          node.vector.size(), c.vector.size(), fmt::format("node '{}'", c.key)}});
    }
    ranked.emplace_back(c.key, numerics::cosine_distance(node.vector, c.vector));
  }
  std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
  std::erase_if(ranked, [&](const auto& p) { return p.first == node.key; });
  if (ranked.size() > k) ranked.resize(k);
  return ranked;
}

}  // namespace tavro::store
