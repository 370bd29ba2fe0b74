#pragma once

// The ranking of one node's neighbour candidates for the neighbour graph:
// cosine distance to each candidate, nearest first, the node itself left
// out, at most k kept.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/store/write/vector_error.h"

namespace tavro::store {

struct NeighbourCandidate {
  std::string key;
  std::vector<float> vector;
};

// Ascending by distance, ties by key bytewise. A distance that does not
// compare (NaN, from a zero vector) ranks after every number, among its
// like by key: the order is total, so the sort is well defined.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, float>>, VectorError>
rank_neighbour_candidates(const NeighbourCandidate& node,
                          std::span<const NeighbourCandidate> candidates, std::size_t k);

}  // namespace tavro::store
