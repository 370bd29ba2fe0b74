// The call path of a served search, in the same run as the index
// benchmarks: one embedding table of 20k × 384 clustered vectors (one
// segment, f32, joined to its 20k source rows in a Parquet file), searched in process
// through the local session, then through the tavro-server binary over
// gRPC on one connection and on eight, beside the server's cheapest unary
// call (GetServerInfo: the same gate, router and handler pool, no search).
// Reported: the time of one call (each caller waits for its answer before
// it sends the next) and the calls per second of all callers together.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "bench/clustered_search_set.h"
#include "bench/grpc_caller.h"
#include "bench/served_docs.h"
#include "platform/engine/engine.h"
#include "server/testing/served_tables.h"
#include "server/testing/server_process.h"
#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/embedding.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;
using tavro::bench::must;
using tavro::server::testing::InProcessServer;

constexpr std::size_t kServedRows = 20'000;
constexpr std::string_view kTenant = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
constexpr std::string_view kSearch = "/tavro.v1.embedding.EmbeddingService/Search";
constexpr std::string_view kServerInfo = "/tavro.v1.catalog.CatalogService/GetServerInfo";

// The table prepared once; the in-process session first, the server after
// it (the catalog is one process's at a time).
struct Served {
  fs::path dir = server::testing::fresh_dir("search-serving-bench");
  std::unique_ptr<InProcessServer> in_process;
  std::unique_ptr<server::testing::ServerProcess> binary;

  fs::path config() const { return dir / "tavro.toml"; }

  Served() {
    // The source as Parquet in row groups of 1024 rows, whose statistics
    // let a lookup by key skip the groups that hold no hit.
    fs::create_directories(dir / "data" / "docs");
    {
      auto engine = engine::Engine::open({});
      must(engine.has_value(), "engine");
      auto conn = (*engine)->connect();
      must(conn.has_value(), "connection");
      auto copied = (*conn)->execute(fmt::format(
          "COPY (SELECT 'k' || i AS id, i % 4 AS bucket, 'text ' || i AS body FROM range({}) "
          "t(i) ORDER BY id) TO '{}' (FORMAT parquet, ROW_GROUP_SIZE 1024)",
          kServedRows, (dir / "data" / "docs" / "docs.parquet").string()));
      must(copied.has_value(), copied ? "" : copied.error().display());
    }
    const TenantId tenant = *parse_tenant_id(kTenant);
    in_process = tavro::bench::open_docs_server(dir, tenant);
    const auto rows = tavro::bench::set_rows(kServedRows);
    auto written =
        server::testing::write_embedding_table(*in_process, tenant, "docs", "emb", rows, 1);
    must(written.has_value(), written ? "" : written.error().display());
  }
  ~Served() {
    in_process.reset();
    binary.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  server::testing::ServerProcess& server() {
    if (!binary) {
      in_process.reset();
      binary = std::make_unique<server::testing::ServerProcess>(
          TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config().string()},
          std::vector<std::pair<std::string, std::string>>{
              {"TAVRO_AUDIT_MASTER_KEY", server::testing::kServedMasterKey}});
      must(binary->wait_listening(), "the server did not start: " + binary->output());
    }
    return *binary;
  }
};

Served& served() {
  return tavro::bench::run_fixture<Served>();
}

ai::SessionSearchRequest search_request(std::size_t q) {
  const auto& set = tavro::bench::search_set();
  ai::SessionSearchRequest r;
  r.source_id = "docs";
  r.embedding_table = "emb";
  const auto query = set.vectors.query(q % tavro::bench::kQueries);
  r.query.assign(query.begin(), query.end());
  r.k = 10;
  return r;
}

// Summed over the callers: the calls all of them answered per second.
void report(benchmark::State& state, std::size_t calls) {
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}

void BM_InProcessSearch(benchmark::State& state) {
  Served& s = served();
  if (!s.in_process) {
    state.SkipWithError("the in-process session is closed once the server runs");
    return;
  }
  const ai::LocalSession local = s.in_process->local();
  const ai::RequestContext ctx{*parse_tenant_id(kTenant)};
  std::size_t calls = 0;
  for (auto _ : state) {
    auto hits = local.search(ctx, search_request(calls));
    must(hits.has_value(), hits ? "" : hits.error().display());
    ++calls;
  }
  report(state, calls);
}
BENCHMARK(BM_InProcessSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string wire_search(std::size_t q) {
  const auto r = search_request(q);
  v1::embedding::SearchRequest request;
  request.set_source_id(r.source_id);
  request.set_embedding_table(*r.embedding_table);
  request.set_k(static_cast<std::uint32_t>(r.k));
  request.mutable_query_vector()->mutable_values()->Assign(r.query.begin(), r.query.end());
  return request.SerializeAsString();
}

void served_calls(benchmark::State& state, std::string_view method, bool search) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<tavro::bench::GrpcCaller>> callers;
  tavro::bench::GrpcCaller* mine = nullptr;
  {
    std::lock_guard lock(mu);
    const int port = served().server().flight_port();
    while (callers.size() < static_cast<std::size_t>(state.threads()))
      callers.push_back(std::make_unique<tavro::bench::GrpcCaller>(
          port, kTenant, static_cast<int>(callers.size())));
    mine = callers[static_cast<std::size_t>(state.thread_index())].get();
  }
  // One connection of its own per caller.
  tavro::bench::GrpcCaller& caller = *mine;
  std::vector<std::string> requests;
  for (std::size_t q = 0; q < 64; ++q)
    requests.push_back(search ? wire_search(q)
                              : v1::catalog::GetServerInfoRequest().SerializeAsString());
  std::string reply;
  std::size_t calls = 0;
  for (auto _ : state) {
    auto status = caller.call(method, requests[calls % requests.size()], &reply);
    must(status.ok(), status.error_message());
    ++calls;
  }
  report(state, calls);
}

void BM_ServedSearch(benchmark::State& state) {
  served_calls(state, kSearch, true);
}
BENCHMARK(BM_ServedSearch)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

void BM_ServedBareCall(benchmark::State& state) {
  served_calls(state, kServerInfo, false);
}
BENCHMARK(BM_ServedBareCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
