#pragma once

// The vector-search benchmarks' ground: 100k × 384 clustered vectors with
// 500 queries (the repository's own generator), their exact ten nearest
// neighbours by the cosine distance, and the anchor every search is
// measured against: the graph library's own f32 index (its inner-product
// space over normalised vectors, the usual cosine set-up), built once per
// M / ef_construction.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/must.h"
#include "bench/run_fixture.h"
#include "db/index/ann/hnswlib_door.h"
#include "db/index/ann/scalar_codec.h"
#include "db/index/testing/clustered_vectors.h"

namespace tavro::bench {
// The graph library's door keeps it in a namespace of its own to each
// file, so everything built on it here is too.
namespace {

inline constexpr std::size_t kRows = 100'000;
inline constexpr std::size_t kDims = 384;
inline constexpr std::size_t kQueries = 500;
inline constexpr std::size_t kK = 10;

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct SearchSet {
  index::testing::Clustered vectors;
  std::vector<std::set<std::size_t>> truth;
};

inline const SearchSet& search_set() {
  static const SearchSet d = [] {
    SearchSet out;
    out.vectors = index::testing::clustered_vectors(kRows, kDims, kQueries, 256, 1.0f, 11);
    // Exact neighbours by the cosine distance, with the f32 kernel.
    index::ScalarCodec codec(config::StoragePrecision::F32, kDims);
    std::vector<char> rows(kRows * codec.data_size()), q(codec.data_size());
    for (std::size_t i = 0; i < kRows; ++i)
      codec.encode(out.vectors.row(i).data(), rows.data() + i * codec.data_size());
    std::vector<std::pair<float, std::size_t>> scored(kRows);
    for (std::size_t qi = 0; qi < kQueries; ++qi) {
      codec.encode(out.vectors.query(qi).data(), q.data());
      for (std::size_t i = 0; i < kRows; ++i)
        scored[i] = {codec.distance()(q.data(), rows.data() + i * codec.data_size(), codec.param()),
                     i};
      std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
      std::set<std::size_t> top;
      for (std::size_t i = 0; i < kK; ++i) top.insert(scored[i].second);
      out.truth.push_back(std::move(top));
    }
    return out;
  }();
  return d;
}

inline std::vector<float> normalised(std::span<const float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  std::vector<float> out(v.begin(), v.end());
  if (n > 0)
    for (float& x : out) x /= n;
  return out;
}

struct LibraryIndex {
  hnswlib::InnerProductSpace space{kDims};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
  std::vector<float> normalised_queries;
  double build_seconds = 0;
};

inline LibraryIndex& library_index(std::size_t m, std::size_t ef_construction) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<LibraryIndex>> built;
  auto& slot = built[{m, ef_construction}];
  if (slot) return *slot;
  slot = std::make_unique<LibraryIndex>();
  const SearchSet& d = search_set();
  const auto start = std::chrono::steady_clock::now();
  slot->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&slot->space, kRows, m,
                                                                  ef_construction, 100);
  for (std::size_t i = 0; i < kRows; ++i)
    slot->graph->addPoint(normalised(d.vectors.row(i)).data(), i);
  slot->build_seconds = seconds_since(start);
  for (std::size_t q = 0; q < kQueries; ++q) {
    auto v = normalised(d.vectors.query(q));
    slot->normalised_queries.insert(slot->normalised_queries.end(), v.begin(), v.end());
  }
  return *slot;
}

}  // namespace
}  // namespace tavro::bench
