// What a served search costs per storage precision and search expansion,
// on 100k × 384 clustered vectors, against the graph library's own f32
// index (inner product over normalised vectors) with the same M,
// ef_construction and ef, in the same run: the table's rows as one segment,
// and the same rows as five segments (a CTAS and four INSERTs) searched as
// one version. Each benchmark reports recall@10 against the exact
// neighbours and queries per second on one thread, its own and the
// anchor's, measured side by side in every iteration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "bench/clustered_search_set.h"
#include "db/index/ann/segmented_index.h"
#include "db/index/ann/sidecar_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;
using config::StoragePrecision;

using tavro::bench::kDims;
using tavro::bench::kK;
using tavro::bench::kQueries;
using tavro::bench::kRows;
using tavro::bench::must;

// The graph settings a benchmark names: M16 / ef_construction 128, or
// M32 / ef_construction 200.
struct Graph {
  std::size_t m, ef_construction;
};
Graph graph_of(std::int64_t m) {
  return m == 32 ? Graph{32, 200} : Graph{16, 128};
}

config::AnnIndexConfig ann_config(Graph g, std::size_t ef) {
  config::AnnIndexConfig ann;
  ann.connectivity = g.m;
  ann.build_expansion = g.ef_construction;
  ann.search_expansion = ef;
  return ann;
}

// The bundles of the rows in `parts` segments at one precision, written
// once and loaded per search expansion.
std::vector<fs::path> bundles(Graph g, StoragePrecision p, std::size_t parts) {
  static std::map<std::tuple<std::size_t, StoragePrecision, std::size_t>, std::vector<fs::path>>
      built;
  auto key = std::make_tuple(g.m, p, parts);
  if (auto it = built.find(key); it != built.end()) return it->second;
  const auto& d = tavro::bench::search_set();
  const fs::path dir = fs::temp_directory_path() / fmt::format("tavro-serving-{}", getpid());
  fs::create_directories(dir);
  std::vector<fs::path> out;
  // Half the rows in the first segment, the rest in equal shares.
  const std::size_t first = parts == 1 ? kRows : kRows / 2;
  const std::size_t share = parts == 1 ? 0 : (kRows - first) / (parts - 1);
  std::size_t from = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t to = part == 0 ? first : std::min(kRows, from + share);
    auto builder = index::AnnSidecarBuilder::create(kDims, ann_config(g, 64), p);
    must(builder.has_value(), "builder");
    for (std::size_t i = from; i < to; ++i)
      must(builder->push(index::testing::row_name(i), d.vectors.row(i)).has_value(), "push");
    auto sidecar = std::move(*builder).finish();
    must(sidecar.has_value(), sidecar ? "" : sidecar.error().display());
    const fs::path base = dir / fmt::format("m{}-{}-{}-{}", g.m, config::as_str(p), parts, part);
    must(index::write_ann_sidecar(*sidecar, base).has_value(), "write");
    out.push_back(base);
    from = to;
  }
  built[key] = out;
  return out;
}

std::shared_ptr<const index::SegmentedIndex> open_set(Graph g, StoragePrecision p,
                                                      std::size_t parts, std::size_t ef) {
  std::vector<index::SegmentedIndex::Member> members;
  std::int64_t id = 0;
  for (const auto& base : bundles(g, p, parts)) {
    auto loaded = index::load_ann_sidecar(base, ann_config(g, ef), p);
    must(loaded.has_value(), loaded ? "" : loaded.error().display());
    members.push_back({id, id, std::make_shared<const index::AnnSidecar>(std::move(*loaded))});
    ++id;
  }
  auto set = index::SegmentedIndex::create(std::move(members), nullptr);
  must(set.has_value(), "set");
  return *set;
}

void report(benchmark::State& state, std::size_t found, std::size_t searched) {
  state.counters["recall@10"] = static_cast<double>(found) / static_cast<double>(searched * kK);
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(searched), benchmark::Counter::kIsRate);
}

void BM_Table(benchmark::State& state) {
  const Graph g = graph_of(state.range(0));
  const auto p = static_cast<StoragePrecision>(state.range(1));
  const auto parts = static_cast<std::size_t>(state.range(2));
  const auto ef = static_cast<std::size_t>(state.range(3));
  const auto oversample = static_cast<std::uint64_t>(state.range(4));
  const auto& d = tavro::bench::search_set();
  auto set = open_set(g, p, parts, ef);
  // The anchor at the same M, ef_construction and ef answers the same
  // queries in every iteration, just before ours: the machine's other load
  // weighs on both alike, and the ratio is taken within the run.
  auto& a = tavro::bench::library_index(g.m, g.ef_construction);
  a.graph->setEf(ef);
  using Clock = std::chrono::steady_clock;
  Clock::duration anchor_time{}, our_time{};
  std::size_t found = 0, anchor_found = 0, searched = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto heap = a.graph->searchKnn(a.normalised_queries.data() + q * kDims, kK);
      for (; !heap.empty(); heap.pop()) anchor_found += d.truth[q].contains(heap.top().second);
    }
    const auto middle = Clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto hits = set->search(d.vectors.query(q), kK, oversample, nullptr);
      must(hits.has_value(), hits ? "" : hits.error().display());
      for (const auto& h : *hits) found += d.truth[q].contains(std::stoul(h.id.substr(1)));
    }
    anchor_time += middle - start;
    our_time += Clock::now() - middle;
    searched += kQueries;
  }
  report(state, found, searched);
  const double n = static_cast<double>(searched);
  const double anchor_qps = n / std::chrono::duration<double>(anchor_time).count();
  const double our_qps = n / std::chrono::duration<double>(our_time).count();
  state.counters["qps"] = our_qps;
  state.counters["anchor_qps"] = anchor_qps;
  state.counters["anchor_recall"] = static_cast<double>(anchor_found) / (n * kK);
  state.counters["vs_anchor"] = our_qps / anchor_qps;
  state.SetLabel(fmt::format("{} x{}", config::as_str(p), parts));
}
void table_args(benchmark::internal::Benchmark* b) {
  const int f32 = static_cast<int>(StoragePrecision::F32);
  const int f16 = static_cast<int>(StoragePrecision::F16);
  const int i8 = static_cast<int>(StoragePrecision::Int8);
  const int bin = static_cast<int>(StoragePrecision::Binary);
  for (int m : {16, 32})
    for (int ef : {16, 32, 64, 128, 256}) {
      b->Args({m, f32, 1, ef, 1});
      b->Args({m, f32, 5, ef, 1});
      b->Args({m, i8, 1, ef, 4});
      b->Args({m, f16, 1, ef, 4});
      b->Args({m, i8, 5, ef, 4});
    }
  for (int ef : {64, 256})
    for (int oversample : {4, 16, 24, 32, 64, 128}) b->Args({16, bin, 1, ef, oversample});
}
BENCHMARK(BM_Table)
    ->ArgNames({"M", "precision", "segments", "ef", "oversample"})
    ->Apply(table_args)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
