// Segment search per storage precision on 100k × 384 clustered vectors,
// against the graph library's own f32 index (its inner-product space over
// normalised vectors, the usual cosine set-up) on the same vectors with the
// same M / ef_construction / ef, in the same run. Each search benchmark
// reports its recall@10 against the exact neighbours and its queries per
// second; the build benchmarks report the build and load time of a
// 100k-row segment and the bytes it keeps in memory.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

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
using tavro::bench::seconds_since;
using Data = tavro::bench::SearchSet;
constexpr std::size_t kM = 16, kEfConstruction = 128, kEf = 64;

const Data& data() {
  return tavro::bench::search_set();
}

// ---- our segments -------------------------------------------------------

struct Segment {
  std::shared_ptr<const index::SegmentedIndex> set;
  double build_seconds = 0;
  double load_seconds = 0;
  std::size_t memory_bytes = 0;
};

Segment& segment(StoragePrecision p) {
  static std::map<StoragePrecision, Segment*> built;
  if (auto it = built.find(p); it != built.end()) return *it->second;
  const Data& d = data();
  config::AnnIndexConfig ann;
  ann.connectivity = kM;
  ann.build_expansion = kEfConstruction;
  ann.search_expansion = kEf;
  auto start = std::chrono::steady_clock::now();
  auto builder = index::AnnSidecarBuilder::create(kDims, ann, p);
  must(builder.has_value(), "builder");
  for (std::size_t i = 0; i < kRows; ++i)
    must(builder->push(index::testing::row_name(i), d.vectors.row(i)).has_value(), "push");
  auto sidecar = std::move(*builder).finish();
  must(sidecar.has_value(), sidecar ? "" : sidecar.error().display());
  auto* out = new Segment;
  out->build_seconds = seconds_since(start);
  // Through its bundle, as a search finds it.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tavro-vbench-{}", getpid());
  fs::create_directories(dir);
  const fs::path base = dir / std::string(config::as_str(p));
  must(index::write_ann_sidecar(*sidecar, base).has_value(), "write");
  start = std::chrono::steady_clock::now();
  auto loaded = index::load_ann_sidecar(base, ann, p);
  out->load_seconds = seconds_since(start);
  must(loaded.has_value(), loaded ? "" : loaded.error().display());
  out->memory_bytes = loaded->memory_bytes();
  auto set = index::SegmentedIndex::create(
      {{0, 0, std::make_shared<const index::AnnSidecar>(std::move(*loaded))}}, nullptr);
  must(set.has_value(), "set");
  out->set = *set;
  built[p] = out;
  return *out;
}

void report(benchmark::State& state, std::size_t found, std::size_t searched) {
  state.counters["recall@10"] = static_cast<double>(found) / static_cast<double>(searched * kK);
  state.counters["qps"] =
      benchmark::Counter(static_cast<double>(searched), benchmark::Counter::kIsRate);
}

void BM_AnchorLibraryF32(benchmark::State& state) {
  const Data& d = data();
  auto& a = tavro::bench::library_index(kM, kEfConstruction);
  a.graph->setEf(kEf);
  std::size_t found = 0, searched = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto heap = a.graph->searchKnn(a.normalised_queries.data() + q * kDims, kK);
      for (; !heap.empty(); heap.pop()) found += d.truth[q].contains(heap.top().second);
    }
    searched += kQueries;
  }
  report(state, found, searched);
  state.counters["build_s_per_100k"] = a.build_seconds;
}
BENCHMARK(BM_AnchorLibraryF32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Segment(benchmark::State& state) {
  const auto p = static_cast<StoragePrecision>(state.range(0));
  const auto oversample = static_cast<std::uint64_t>(state.range(1));
  const Data& d = data();
  Segment& s = segment(p);
  std::size_t found = 0, searched = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto hits = s.set->search(d.vectors.query(q), kK, oversample, nullptr);
      must(hits.has_value(), hits ? "" : hits.error().display());
      for (const auto& h : *hits) found += d.truth[q].contains(std::stoul(h.id.substr(1)));
    }
    searched += kQueries;
  }
  report(state, found, searched);
  state.counters["build_s_per_100k"] = s.build_seconds;
  state.counters["load_s_per_100k"] = s.load_seconds;
  state.counters["memory_MiB"] = static_cast<double>(s.memory_bytes) / (1 << 20);
  state.SetLabel(std::string(config::as_str(p)));
}
BENCHMARK(BM_Segment)
    ->ArgNames({"precision", "oversample"})
    ->Args({static_cast<int>(StoragePrecision::F32), 1})
    ->Args({static_cast<int>(StoragePrecision::F16), 4})
    ->Args({static_cast<int>(StoragePrecision::Int8), 4})
    ->Args({static_cast<int>(StoragePrecision::Binary), 4})
    ->Args({static_cast<int>(StoragePrecision::Binary), 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
