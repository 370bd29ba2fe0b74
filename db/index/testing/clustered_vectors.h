#pragma once

// Synthetic embeddings for recall tests and benchmarks: points scattered
// around random unit centres, like the clusters of a real embedding table,
// and the exact nearest neighbours of a query by the system's cosine
// distance to measure recall against.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "numerics/cosine_distance.h"

namespace tavro::index::testing {

struct Clustered {
  std::size_t dims = 0;
  std::vector<float> rows;     // n × dims, row-major
  std::vector<float> queries;  // q × dims
  std::span<const float> row(std::size_t i) const { return {rows.data() + i * dims, dims}; }
  std::span<const float> query(std::size_t i) const { return {queries.data() + i * dims, dims}; }
  std::size_t size() const { return rows.size() / dims; }
};

inline Clustered clustered_vectors(std::size_t n, std::size_t dims, std::size_t queries,
                                   std::size_t clusters = 64, float spread = 0.35f,
                                   std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(clusters * dims);
  for (std::size_t c = 0; c < clusters; ++c) {
    float norm = 0;
    for (std::size_t d = 0; d < dims; ++d) {
      centres[c * dims + d] = normal(rng);
      norm += centres[c * dims + d] * centres[c * dims + d];
    }
    norm = std::sqrt(norm);
    for (std::size_t d = 0; d < dims; ++d) centres[c * dims + d] /= norm;
  }
  const float scale = spread / std::sqrt(static_cast<float>(dims));
  auto fill = [&](std::vector<float>& out, std::size_t count) {
    out.resize(count * dims);
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t c = pick(rng);
      for (std::size_t d = 0; d < dims; ++d)
        out[i * dims + d] = centres[c * dims + d] + scale * normal(rng);
    }
  };
  Clustered out;
  out.dims = dims;
  fill(out.rows, n);
  fill(out.queries, queries);
  return out;
}

// The k nearest row positions of query q, by exact cosine distance.
inline std::vector<std::size_t> exact_neighbours(const Clustered& data, std::size_t q,
                                                 std::size_t k) {
  std::vector<std::pair<float, std::size_t>> all(data.size());
  for (std::size_t i = 0; i < data.size(); ++i)
    all[i] = {numerics::cosine_distance(data.query(q), data.row(i)), i};
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<std::size_t> out(k);
  for (std::size_t i = 0; i < k; ++i) out[i] = all[i].second;
  return out;
}

// The row id of position i.
inline std::string row_name(std::size_t i) {
  return "r" + std::to_string(i);
}

}  // namespace tavro::index::testing
