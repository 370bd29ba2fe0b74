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

#include "db/index/ann/hnswlib_door.h"
#include "db/index/ann/scalar_codec.h"
#include "db/index/ann/segmented_index.h"
#include "db/index/ann/sidecar_builder.h"
#include "db/index/testing/clustered_vectors.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;
using config::StoragePrecision;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDims = 384;
constexpr std::size_t kQueries = 500;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16, kEfConstruction = 128, kEf = 64;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "vector index bench: {}\n", what);
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Data {
  index::testing::Clustered vectors;
  std::vector<std::set<std::size_t>> truth;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    out.vectors = index::testing::clustered_vectors(kRows, kDims, kQueries, 256, 1.0f, 11);
    // Exact neighbours by the cosine distance, with the f32 kernel.
    index::ScalarCodec codec(StoragePrecision::F32, kDims);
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

// ---- the anchor: the library's own f32 cosine index ---------------------

struct Anchor {
  hnswlib::InnerProductSpace space{kDims};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
  std::vector<float> normalised_queries;
  double build_seconds = 0;
};

std::vector<float> normalised(std::span<const float> v) {
  float n = 0;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  std::vector<float> out(v.begin(), v.end());
  if (n > 0)
    for (float& x : out) x /= n;
  return out;
}

Anchor& anchor() {
  static Anchor* a = [] {
    auto* out = new Anchor;
    const Data& d = data();
    const auto start = std::chrono::steady_clock::now();
    out->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&out->space, kRows, kM,
                                                                   kEfConstruction, 100);
    for (std::size_t i = 0; i < kRows; ++i)
      out->graph->addPoint(normalised(d.vectors.row(i)).data(), i);
    out->build_seconds = seconds_since(start);
    out->graph->setEf(kEf);
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto v = normalised(d.vectors.query(q));
      out->normalised_queries.insert(out->normalised_queries.end(), v.begin(), v.end());
    }
    return out;
  }();
  return *a;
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
  Anchor& a = anchor();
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
