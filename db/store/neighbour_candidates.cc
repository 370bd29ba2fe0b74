#include "db/store/neighbour_candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tavro::store {
namespace {

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return static_cast<float>(1.0 - dot / (std::sqrt(na) * std::sqrt(nb)));
}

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
    ranked.emplace_back(c.key, cosine_distance(node.vector, c.vector));
  }
  std::stable_sort(ranked.begin(), ranked.end(), ranks_before);
  std::erase_if(ranked, [&](const auto& p) { return p.first == node.key; });
  if (ranked.size() > k) ranked.resize(k);
  return ranked;
}

}  // namespace tavro::store
