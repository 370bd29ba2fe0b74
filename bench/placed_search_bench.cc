// Filtered and placed vector search over one table of 60k × 64 clustered
// vectors in six segments, each against its anchor in the same run:
//   - a filtered search admitting 0.1 %, 1 % and 10 % of the rows against
//     the unfiltered search of the same index (BM_Search/admitted_permille);
//   - a placed search whose segments live with 1 or 3 owners, asked
//     through a transport that answers from the owners' own loaded
//     segments on threads of their own, against the local search of the
//     same segments (BM_Placed/owners, owners 0 being the local anchor);
//   - the same placed search with its 3 owners in 3 processes of their own,
//     asked over loopback gRPC by the peer client (BM_PlacedProcesses),
//     against the same anchor and the in-process owners of BM_Placed/3;
//   - a placed search admitting 1 % of the rows, with 3 owners in this
//     process or in processes of their own, sending every owner group the
//     whole admitted list (split 0, the coordinator knows no segment's
//     rows) or only the rows of its own segments (split 1), against the
//     local filtered search BM_Search/10 (BM_PlacedFiltered).
// Every benchmark reports the p50 and p99 latency of one search.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tavro/v1/peer.pb.h"
#include "wire/peer/peer_messages.h"
#include "wire/peer/peer_search_client.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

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

// What an owner answers from the table's segments.
index::SegmentSearchResponse answer(const index::SegmentSearchRequest& request) {
  index::SegmentSearchResponse out;
  for (std::int64_t id : request.segment_ids) {
    const auto& seg = *table().segments.at(static_cast<std::size_t>(id));
    const index::ExactSource exact = [&seg](std::string_view r) { return seg.get_exact(r); };
    index::RowFilter filter;
    if (request.admitted) filter.admitted = store::collect_into_shared_set(*request.admitted);
    auto hits = index::search_segment(id, seg, request.query, request.width, request.phase == 2,
                                      exact, filter);
    if (!hits) std::abort();
    index::SegmentUnit unit{id, {}};
    for (auto& h : *hits) unit.hits.push_back({std::move(h.id), h.score});
    out.units.push_back(std::move(unit));
  }
  return out;
}

// Owners that answer from the table's segments, each call on a thread of
// its own as a peer listener would.
class MemoryOwners final : public index::PeerSegmentSearch {
 public:
  std::future<index::PeerAnswer<index::SegmentSearchResponse>> segment_search(
      const std::string&, const index::SegmentSearchRequest& request,
      std::chrono::milliseconds) override {
    return std::async(std::launch::async, [request] {
      return index::PeerAnswer<index::SegmentSearchResponse>(answer(request));
    });
  }
  std::future<index::PeerAnswer<index::ExactRescoreResponse>> exact_rescore(
      const std::string& owner, const index::ExactRescoreRequest& request,
      std::chrono::milliseconds deadline) override {
    return index::NoPeerTransport().exact_rescore(owner, request, deadline);
  }
};

// One owner process: a gRPC server on loopback that decodes SegmentSearch
// requests and answers them from the table's segments.
class OwnerProcessService final : public grpc::CallbackGenericService {
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor() { StartRead(&in_); }
    void OnDone() override { delete this; }
    void OnReadDone(bool ok) override {
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (!ok || !in_.Dump(&slices).ok())
        return Finish(grpc::Status(grpc::StatusCode::INTERNAL, ""));
      for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      v1::peer::SegmentSearchRequest wire_request;
      if (!wire_request.ParseFromString(bytes))
        return Finish(grpc::Status(grpc::StatusCode::INTERNAL, ""));
      index::SegmentSearchRequest request;
      for (auto id : wire_request.segment_ids())
        request.segment_ids.push_back(static_cast<std::int64_t>(id));
      request.query.assign(wire_request.query().begin(), wire_request.query().end());
      request.width = wire_request.width();
      request.phase = static_cast<std::uint32_t>(wire_request.phase());
      if (wire_request.has_admitted())
        request.admitted.emplace(wire_request.admitted().row_ids().begin(),
                                 wire_request.admitted().row_ids().end());
      v1::peer::SegmentSearchResponse reply;
      wire::to_wire(answer(request), reply);
      const std::string out = reply.SerializeAsString();
      grpc::Slice slice(out);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }

   private:
    grpc::ByteBuffer in_, out_;
  };

 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor();
  }
};

// The owner processes' addresses; started before anything of gRPC runs
// here, stopped at exit.
std::vector<std::string>& owner_processes() {
  static std::vector<std::string> addresses;
  return addresses;
}
std::vector<pid_t>& owner_pids() {
  static std::vector<pid_t> pids;
  return pids;
}

void start_owner_processes(std::size_t n) {
  table();
  for (std::size_t i = 0; i < n; ++i) {
    int ready[2];
    must(pipe(ready) == 0, "pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      OwnerProcessService service;
      grpc::ServerBuilder builder;
      int port = 0;
      builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      builder.RegisterCallbackGenericService(&service);
      auto server = builder.BuildAndStart();
      if (!server || write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      server->Wait();
      _exit(0);
    }
    close(ready[1]);
    int port = 0;
    must(read(ready[0], &port, sizeof port) == sizeof port && port > 0, "owner process port");
    close(ready[0]);
    owner_pids().push_back(pid);
    owner_processes().push_back(fmt::format("127.0.0.1:{}", port));
  }
}

void stop_owner_processes() {
  for (pid_t pid : owner_pids()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Segment s goes to owner s % owners first, the next owner second. With
// `split` the coordinator knows which rows every segment holds.
std::shared_ptr<const index::PlacedIndex> placed_with(
    std::vector<std::string> owners, std::shared_ptr<index::PeerSegmentSearch> transport,
    bool split = false) {
  index::PeerSearchContext context;
  context.transport = std::move(transport);
  std::vector<index::PlacedSegmentEntry> entries;
  for (std::size_t s = 0; s < kSegments; ++s) {
    const std::string& owner = owners[s % owners.size()];
    const std::string& second = owners[(s + 1) % owners.size()];
    entries.push_back(index::PlacedSegmentEntry::of(
        index::RemoteSegment{{owner, second},
                             "",
                             static_cast<std::int64_t>(s),
                             0,
                             static_cast<std::int64_t>(kRowsPerSegment)}));
  }
  auto placed = index::PlacedIndex::create(0, std::move(entries), nullptr, "bench",
                                           StoragePrecision::F32, kDims, context);
  must(placed.has_value(), "placed");
  if (split)
    for (const auto& seg : (*placed)->placed_form()->remote)
      context.members->remember(
          seg, table().segments.at(static_cast<std::size_t>(seg.segment_id))->row_ids);
  return *placed;
}

std::shared_ptr<const index::PlacedIndex> placed_on(std::size_t owners) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < owners; ++i) names.push_back(fmt::format("owner{}", i));
  return placed_with(std::move(names), std::make_shared<MemoryOwners>());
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

// Rows drawn at random, `permille` of the table.
index::AdmittedSet admitted_permille(std::size_t permille) {
  std::mt19937_64 rng(3);
  std::vector<std::string> ids;
  const auto n = kRows * permille / 1000;
  std::vector<std::size_t> all(kRows);
  std::iota(all.begin(), all.end(), 0);
  std::shuffle(all.begin(), all.end(), rng);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(index::testing::row_name(all[i]));
  return store::collect_into_shared_set(ids);
}

// 0: every row admitted (the anchor); otherwise rows admitted per mille.
void BM_Search(benchmark::State& state) {
  const Table& t = table();
  index::AdmittedSet admitted;
  if (state.range(0) > 0) admitted = admitted_permille(static_cast<std::size_t>(state.range(0)));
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

// The 3 owners in processes of their own, over loopback.
void BM_PlacedProcesses(benchmark::State& state) {
  auto placed = placed_with(owner_processes(), std::make_shared<wire::GrpcPeerSearchClient>());
  run(state,
      [&](std::span<const float> q) { return placed->search(q, kK, 1, nullptr, std::nullopt); });
}
BENCHMARK(BM_PlacedProcesses)->UseRealTime();

void BM_PlacedFiltered(benchmark::State& state) {
  const bool processes = state.range(0) != 0;
  const bool split = state.range(1) != 0;
  const index::AdmittedSet admitted = admitted_permille(10);
  auto placed =
      processes
          ? placed_with(owner_processes(), std::make_shared<wire::GrpcPeerSearchClient>(), split)
          : placed_with({"owner0", "owner1", "owner2"}, std::make_shared<MemoryOwners>(), split);
  run(state,
      [&](std::span<const float> q) { return placed->search(q, kK, 1, admitted, std::nullopt); });
}
BENCHMARK(BM_PlacedFiltered)
    ->ArgNames({"processes", "split"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  start_owner_processes(3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_owner_processes();
  return 0;
}
