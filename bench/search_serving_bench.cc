// What a served search costs per storage precision and search expansion,
// on 100k × 384 clustered vectors, against the graph library's own f32
// index (inner product over normalised vectors) with the same M,
// ef_construction and ef, in the same run: the table's rows as one segment,
// and the same rows as five segments (a CTAS and four INSERTs) searched as
// one version. Each benchmark reports recall@10 against the exact
// neighbours and queries per second on one thread.

#include <benchmark/benchmark.h>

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
constexpr std::size_t kM = 16, kEfConstruction = 128;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "search serving bench: {}\n", what);
    std::exit(1);
  }
}

struct Data {
  index::testing::Clustered vectors;
  std::vector<std::set<std::size_t>> truth;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    out.vectors = index::testing::clustered_vectors(kRows, kDims, kQueries, 256, 1.0f, 11);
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

struct Anchor {
  hnswlib::InnerProductSpace space{kDims};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
  std::vector<float> queries;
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
    out->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&out->space, kRows, kM,
                                                                   kEfConstruction, 100);
    for (std::size_t i = 0; i < kRows; ++i)
      out->graph->addPoint(normalised(d.vectors.row(i)).data(), i);
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto v = normalised(d.vectors.query(q));
      out->queries.insert(out->queries.end(), v.begin(), v.end());
    }
    return out;
  }();
  return *a;
}

config::AnnIndexConfig ann_config(std::size_t ef) {
  config::AnnIndexConfig ann;
  ann.connectivity = kM;
  ann.build_expansion = kEfConstruction;
  ann.search_expansion = ef;
  return ann;
}

// The bundles of the rows in `parts` segments at one precision, written
// once and loaded per search expansion.
std::vector<fs::path> bundles(StoragePrecision p, std::size_t parts) {
  static std::map<std::pair<StoragePrecision, std::size_t>, std::vector<fs::path>> built;
  auto key = std::make_pair(p, parts);
  if (auto it = built.find(key); it != built.end()) return it->second;
  const Data& d = data();
  const fs::path dir = fs::temp_directory_path() / fmt::format("tavro-serving-{}", getpid());
  fs::create_directories(dir);
  std::vector<fs::path> out;
  // Half the rows in the first segment, the rest in equal shares.
  const std::size_t first = parts == 1 ? kRows : kRows / 2;
  const std::size_t share = parts == 1 ? 0 : (kRows - first) / (parts - 1);
  std::size_t from = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t to = part == 0 ? first : std::min(kRows, from + share);
    auto builder = index::AnnSidecarBuilder::create(kDims, ann_config(64), p);
    must(builder.has_value(), "builder");
    for (std::size_t i = from; i < to; ++i)
      must(builder->push(index::testing::row_name(i), d.vectors.row(i)).has_value(), "push");
    auto sidecar = std::move(*builder).finish();
    must(sidecar.has_value(), sidecar ? "" : sidecar.error().display());
    const fs::path base = dir / fmt::format("{}-{}-{}", config::as_str(p), parts, part);
    must(index::write_ann_sidecar(*sidecar, base).has_value(), "write");
    out.push_back(base);
    from = to;
  }
  built[key] = out;
  return out;
}

std::shared_ptr<const index::SegmentedIndex> open_set(StoragePrecision p, std::size_t parts,
                                                      std::size_t ef) {
  std::vector<index::SegmentedIndex::Member> members;
  std::int64_t id = 0;
  for (const auto& base : bundles(p, parts)) {
    auto loaded = index::load_ann_sidecar(base, ann_config(ef), p);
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

void BM_AnchorF32(benchmark::State& state) {
  const Data& d = data();
  Anchor& a = anchor();
  a.graph->setEf(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0, searched = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto heap = a.graph->searchKnn(a.queries.data() + q * kDims, kK);
      for (; !heap.empty(); heap.pop()) found += d.truth[q].contains(heap.top().second);
    }
    searched += kQueries;
  }
  report(state, found, searched);
}
BENCHMARK(BM_AnchorF32)
    ->ArgName("ef")
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Table(benchmark::State& state) {
  const auto p = static_cast<StoragePrecision>(state.range(0));
  const auto parts = static_cast<std::size_t>(state.range(1));
  const auto ef = static_cast<std::size_t>(state.range(2));
  const auto oversample = static_cast<std::uint64_t>(state.range(3));
  const Data& d = data();
  auto set = open_set(p, parts, ef);
  std::size_t found = 0, searched = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto hits = set->search(d.vectors.query(q), kK, oversample, nullptr);
      must(hits.has_value(), hits ? "" : hits.error().display());
      for (const auto& h : *hits) found += d.truth[q].contains(std::stoul(h.id.substr(1)));
    }
    searched += kQueries;
  }
  report(state, found, searched);
  state.SetLabel(fmt::format("{} x{}", config::as_str(p), parts));
}
void table_args(benchmark::internal::Benchmark* b) {
  const int f32 = static_cast<int>(StoragePrecision::F32);
  const int f16 = static_cast<int>(StoragePrecision::F16);
  const int i8 = static_cast<int>(StoragePrecision::Int8);
  const int bin = static_cast<int>(StoragePrecision::Binary);
  for (int ef : {16, 64, 256}) {
    b->Args({f32, 1, ef, 1});
    b->Args({f32, 5, ef, 1});
    b->Args({i8, 1, ef, 4});
    b->Args({f16, 1, ef, 4});
  }
  for (int oversample : {4, 16, 32, 64}) b->Args({bin, 1, 64, oversample});
}
BENCHMARK(BM_Table)
    ->ArgNames({"precision", "segments", "ef", "oversample"})
    ->Apply(table_args)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
