// Neighbour-graph drivers against a brute force with the same distance, in
// the same run: 100 000 clustered rows of 384 dimensions, k = 10.
//
// - The index-assisted searcher over an HNSW segment of the rows, per node,
//   against a brute-force top-10 (every row through cosine_distance) over
//   the same 1 000 sampled nodes; both extrapolated per node. The goal is a
//   ratio of at least 20 with an edge recall of at least 0.95 against the
//   brute force.
// - The exact searcher over the first 20 000 rows against the brute force
//   over those rows, on 500 sampled nodes; the goal is at most 1.2 times
//   the brute force's time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "ai/pipeline/graph/neighbor_graph.h"
#include "db/index/ann/ann_sidecar.h"
#include "db/index/ann/segmented_index.h"
#include "db/index/ann/sidecar_builder.h"
#include "db/index/testing/clustered_vectors.h"
#include "numerics/cosine_distance.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDims = 384;
constexpr std::size_t kK = 10;
constexpr std::size_t kSampled = 1000;
constexpr std::size_t kExactRows = 20'000;
constexpr std::size_t kExactSampled = 500;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "graph_bench: {}\n", what);
    std::abort();
  }
}

struct Data {
  index::testing::Clustered vectors;
  std::vector<pipeline::graph::NodeVector> nodes;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    out.vectors = index::testing::clustered_vectors(kRows, kDims, 0, 256, 0.35f, 11);
    for (std::size_t i = 0; i < kRows; ++i)
      out.nodes.push_back(
          {index::testing::row_name(i),
           std::vector<float>(out.vectors.row(i).begin(), out.vectors.row(i).end())});
    return out;
  }();
  return d;
}

// The brute force: every candidate row through the shared distance, the
// node itself left out, the 10 nearest kept.
std::vector<std::string> brute_top(const std::vector<pipeline::graph::NodeVector>& nodes,
                                   std::size_t candidates, std::size_t node) {
  std::vector<std::pair<float, std::size_t>> all;
  all.reserve(candidates);
  for (std::size_t i = 0; i < candidates; ++i)
    if (i != node)
      all.emplace_back(numerics::cosine_distance(nodes[node].values, nodes[i].values), i);
  std::partial_sort(all.begin(), all.begin() + kK, all.end());
  std::vector<std::string> out;
  for (std::size_t r = 0; r < kK; ++r) out.push_back(nodes[all[r].second].row_id);
  return out;
}

std::shared_ptr<const index::SegmentedIndex> segment() {
  static std::shared_ptr<const index::SegmentedIndex> built = [] {
    const Data& d = data();
    config::AnnIndexConfig ann;
    ann.connectivity = 16;
    ann.build_expansion = 128;
    ann.search_expansion = 64;
    auto builder = index::AnnSidecarBuilder::create(kDims, ann, config::StoragePrecision::F32);
    must(builder.has_value(), "builder");
    for (std::size_t i = 0; i < kRows; ++i)
      must(builder->push(d.nodes[i].row_id, d.vectors.row(i)).has_value(), "push");
    auto sidecar = std::move(*builder).finish();
    must(sidecar.has_value(), "finish");
    const fs::path base = fs::temp_directory_path() / fmt::format("tavro-graph-bench-{}", getpid());
    must(index::write_ann_sidecar(*sidecar, base).has_value(), "write");
    auto loaded = index::load_ann_sidecar(base, ann, config::StoragePrecision::F32);
    must(loaded.has_value(), "load");
    auto set = index::SegmentedIndex::create(
        {{0, 0, std::make_shared<const index::AnnSidecar>(std::move(*loaded))}}, nullptr);
    must(set.has_value(), "set");
    return *set;
  }();
  return built;
}

std::vector<std::size_t> sample(std::size_t n, std::size_t of) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back((i * 7919) % of);
  return out;
}

double brute_seconds_per_node = 0;
double exact_brute_seconds_per_node = 0;

void BM_BruteForceAnchor(benchmark::State& state) {
  const Data& d = data();
  const auto picks = sample(kSampled, kRows);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t node : picks) benchmark::DoNotOptimize(brute_top(d.nodes, kRows, node));
    brute_seconds_per_node =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kSampled;
  }
  state.counters["extrapolated_s"] = brute_seconds_per_node * kRows;
}

void BM_IndexAssistedBuild(benchmark::State& state) {
  const Data& d = data();
  const pipeline::graph::IndexNeighborSearcher searcher(segment(), 4);
  const auto picks = sample(kSampled, kRows);
  std::size_t found = 0, wanted = 0;
  double per_node = 0;
  for (auto _ : state) {
    found = wanted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t node : picks) {
      auto hits = searcher.search(d.nodes[node], kK);
      must(hits.has_value(), "search");
      benchmark::DoNotOptimize(hits);
    }
    per_node =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kSampled;
    state.PauseTiming();
    for (std::size_t node : picks) {
      auto hits = searcher.search(d.nodes[node], kK);
      std::set<std::string> got;
      for (const auto& h : *hits) got.insert(h.row_id);
      for (const auto& id : brute_top(d.nodes, kRows, node)) found += got.contains(id);
      wanted += kK;
    }
    state.ResumeTiming();
  }
  state.counters["edge_recall"] = static_cast<double>(found) / static_cast<double>(wanted);
  state.counters["extrapolated_s"] = per_node * kRows;
  if (brute_seconds_per_node > 0)
    state.counters["speedup_vs_brute"] = brute_seconds_per_node / per_node;
}

void BM_ExactBruteForceAnchor(benchmark::State& state) {
  const Data& d = data();
  const auto picks = sample(kExactSampled, kExactRows);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t node : picks) benchmark::DoNotOptimize(brute_top(d.nodes, kExactRows, node));
    exact_brute_seconds_per_node =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        kExactSampled;
  }
}

void BM_ExactDriver(benchmark::State& state) {
  const Data& d = data();
  const pipeline::graph::ExactNeighborSearcher searcher(
      std::vector<pipeline::graph::NodeVector>(d.nodes.begin(), d.nodes.begin() + kExactRows));
  const auto picks = sample(kExactSampled, kExactRows);
  double per_node = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t node : picks) {
      auto hits = searcher.search(d.nodes[node], kK);
      must(hits.has_value(), "search");
      benchmark::DoNotOptimize(hits);
    }
    per_node = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
               kExactSampled;
  }
  if (exact_brute_seconds_per_node > 0)
    state.counters["ratio_vs_brute"] = per_node / exact_brute_seconds_per_node;
}

BENCHMARK(BM_BruteForceAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexAssistedBuild)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactBruteForceAnchor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExactDriver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
