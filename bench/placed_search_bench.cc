// Filtered and placed vector search over one table of 60k × 64 clustered
// vectors in six segments, each against its anchor in the same run:
//   - a filtered search admitting 0.1 %, 1 % and 10 % of the rows against
//     the unfiltered search of the same index (BM_Search/admitted_permille);
//   - a placed search whose segments live with 1 or 3 owners, asked
//     through a transport that answers from the owners' own loaded
//     segments on threads of their own, against the local search of the
//     same segments (BM_Placed/owners, owners 0 being the local anchor).
// Every benchmark reports the p50 and p99 latency of one search.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "db/index/ann/segmented_index.h"
#include "db/index/ann/sidecar_builder.h"
#include "db/index/placed/placed_index.h"
#include "db/index/testing/clustered_vectors.h"
#include "db/store/read/table_index.h"

namespace {

using namespace tavro;
using config::StoragePrecision;

constexpr std::size_t kSegments = 6;
constexpr std::size_t kRowsPerSegment = 10'000;
constexpr std::size_t kRows = kSegments * kRowsPerSegment;
constexpr std::size_t kDims = 64;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "placed search bench: {}\n", what);
    std::exit(1);
  }
}

struct Table {
  index::testing::Clustered vectors;
  std::vector<std::shared_ptr<const index::AnnSidecar>> segments;
  std::shared_ptr<const index::SegmentedIndex> local;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    out.vectors = index::testing::clustered_vectors(kRows, kDims, kQueries, 128, 0.6f, 5);
    config::AnnIndexConfig ann;
    std::vector<index::SegmentedIndex::Member> members;
    for (std::size_t s = 0; s < kSegments; ++s) {
      auto builder = index::AnnSidecarBuilder::create(kDims, ann, StoragePrecision::F32);
      must(builder.has_value(), "builder");
      for (std::size_t i = s * kRowsPerSegment; i < (s + 1) * kRowsPerSegment; ++i)
        must(builder->push(index::testing::row_name(i), out.vectors.row(i)).has_value(), "push");
      auto sidecar = std::move(*builder).finish();
      must(sidecar.has_value(), "finish");
      out.segments.push_back(std::make_shared<const index::AnnSidecar>(std::move(*sidecar)));
      members.push_back({static_cast<std::int64_t>(s), 0, out.segments.back()});
    }
    auto set = index::SegmentedIndex::create(std::move(members), nullptr);
    must(set.has_value(), "set");
    out.local = *set;
    return out;
  }();
  return t;
}

// Owners that answer from the table's segments, each call on a thread of
// its own as a peer listener would.
class MemoryOwners final : public index::PeerSegmentSearch {
 public:
  std::future<index::PeerAnswer<index::SegmentSearchResponse>> segment_search(
      const std::string&, const index::SegmentSearchRequest& request,
      std::chrono::milliseconds) override {
    return std::async(std::launch::async, [request] {
      index::SegmentSearchResponse out;
      for (std::int64_t id : request.segment_ids) {
        const auto& seg = *table().segments.at(static_cast<std::size_t>(id));
        const index::ExactSource exact = [&seg](std::string_view r) { return seg.get_exact(r); };
        auto hits = index::search_segment(id, seg, request.query, request.width, request.phase == 2,
                                          exact, index::RowFilter{});
        if (!hits) std::abort();
        index::SegmentUnit unit{id, {}};
        for (auto& h : *hits) unit.hits.push_back({std::move(h.id), h.score});
        out.units.push_back(std::move(unit));
      }
      return index::PeerAnswer<index::SegmentSearchResponse>(std::move(out));
    });
  }
  std::future<index::PeerAnswer<index::ExactRescoreResponse>> exact_rescore(
      const std::string& owner, const index::ExactRescoreRequest& request,
      std::chrono::milliseconds deadline) override {
    return index::NoPeerTransport().exact_rescore(owner, request, deadline);
  }
};

std::shared_ptr<const index::PlacedIndex> placed_on(std::size_t owners) {
  index::PeerSearchContext context;
  context.transport = std::make_shared<MemoryOwners>();
  std::vector<index::PlacedSegmentEntry> entries;
  for (std::size_t s = 0; s < kSegments; ++s) {
    const std::string owner = fmt::format("owner{}", s % owners);
    entries.push_back(index::PlacedSegmentEntry::of(
        index::RemoteSegment{{owner, owner + "b"},
                             "",
                             static_cast<std::int64_t>(s),
                             0,
                             static_cast<std::int64_t>(kRowsPerSegment)}));
  }
  auto placed = index::PlacedIndex::create(0, std::move(entries), nullptr, "bench",
                                           StoragePrecision::F32, kDims, context);
  must(placed.has_value(), "placed");
  return *placed;
}

void latencies(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

template <typename Search>
void run(benchmark::State& state, Search search) {
  std::vector<double> micros;
  std::size_t q = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto hits = search(table().vectors.query(q % kQueries));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    must(hits.has_value(), hits ? "" : hits.error().display());
    benchmark::DoNotOptimize(hits);
    ++q;
  }
  latencies(state, micros);
}

// 0: every row admitted (the anchor); otherwise rows admitted per mille.
void BM_Search(benchmark::State& state) {
  const Table& t = table();
  index::AdmittedSet admitted;
  if (state.range(0) > 0) {
    std::mt19937_64 rng(3);
    std::vector<std::string> ids;
    const auto n = kRows * static_cast<std::size_t>(state.range(0)) / 1000;
    std::vector<std::size_t> all(kRows);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    for (std::size_t i = 0; i < n; ++i) ids.push_back(index::testing::row_name(all[i]));
    admitted = store::collect_into_shared_set(ids);
  }
  run(state, [&](std::span<const float> q) { return t.local->search(q, kK, 1, admitted); });
}
BENCHMARK(BM_Search)
    ->ArgName("admitted_permille")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime();

// 0: the local search of the same segments (the anchor).
void BM_Placed(benchmark::State& state) {
  const Table& t = table();
  if (state.range(0) == 0) {
    run(state, [&](std::span<const float> q) { return t.local->search(q, kK, 1, nullptr); });
    return;
  }
  auto placed = placed_on(static_cast<std::size_t>(state.range(0)));
  run(state,
      [&](std::span<const float> q) { return placed->search(q, kK, 1, nullptr, std::nullopt); });
}
BENCHMARK(BM_Placed)->ArgName("owners")->Arg(0)->Arg(1)->Arg(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
