// A unary tavro.v1 call through the router and the call gate, against a
// bare generic echo server in the same run, at 64 concurrent callers. Both
// servers run in this process on loopback; each caller waits for its answer
// before sending the next request. Reported: p50 and p99 latency.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "server/call_gate.h"
#include "server/server_metrics.h"
#include "server/service_router.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCallers = 64;
constexpr int kCallsPerCaller = 50;

class EchoService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buffer_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::OK);
        StartWriteAndFinish(&buffer_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buffer_;
    };
    return new Reactor;
  }
};

struct Served {
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::unique_ptr<tavro::server::ServiceRouter> router;
  std::unique_ptr<grpc::Server> server;
  std::string address;
  Served() = default;
  Served(Served&&) = default;
  ~Served() {
    if (server) server->Shutdown();
    if (router) router->stop();
  }
};

Served serve(std::unique_ptr<grpc::CallbackGenericService> service,
             std::unique_ptr<tavro::server::ServiceRouter> router,
             std::shared_ptr<tavro::server::CallGate> gate) {
  Served s;
  s.service = std::move(service);
  s.router = std::move(router);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  if (gate) {
    // As the server installs it, though it acts on Flight paths only.
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
    f.push_back(gate->exit_hook());
    builder.experimental().SetInterceptorCreators(std::move(f));
  }
  if (s.service) builder.RegisterCallbackGenericService(s.service.get());
  if (s.router) s.router->register_on(builder);
  s.server = builder.BuildAndStart();
  if (s.router) s.router->start();
  s.address = "127.0.0.1:" + std::to_string(port);
  return s;
}

void run_callers(benchmark::State& state, const std::string& address, const std::string& path) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  std::vector<double> latencies;
  for (auto _ : state) {
    std::mutex mu;
    std::vector<double> round;
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&] {
        std::vector<double> mine;
        for (int i = 0; i < kCallsPerCaller; ++i) {
          grpc::ClientContext ctx;
          grpc::ByteBuffer in(nullptr, 0), out;
          std::mutex m;
          std::condition_variable cv;
          bool done = false;
          auto t0 = Clock::now();
          stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [&](grpc::Status) {
            std::lock_guard l(m);
            done = true;
            cv.notify_one();
          });
          std::unique_lock l(m);
          cv.wait(l, [&] { return done; });
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::lock_guard lock(mu);
        round.insert(round.end(), mine.begin(), mine.end());
      });
    for (auto& t : callers) t.join();
    latencies.insert(latencies.end(), round.begin(), round.end());
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies.size()));
}

void BM_BareEcho(benchmark::State& state) {
  static Served s = serve(std::make_unique<EchoService>(), nullptr, nullptr);
  run_callers(state, s.address, "/echo.Echo/Call");
}

// ClearTenant with a handler that answers the empty reply: the smallest
// unary route, so what is measured is the router, the decode check and the
// gate, and for a blocking handler the hop to the handler pool and back.
Served serve_clear_tenant(tavro::server::Blocking blocking) {
  tavro::config::LimitsConfig config;
  auto gate = tavro::server::CallGate::create(config, *tavro::server::ServerMetrics::create());
  auto router = std::make_unique<tavro::server::ServiceRouter>(
      tavro::server::ServiceSet{tavro::server::ServiceTier::Core}, gate,
      tavro::server::handler_threads_for(config));
  (void)router->set_handler(
      "/tavro.v1.catalog.CatalogService/ClearTenant",
      [](auto&, auto&, auto&) { return grpc::Status::OK; }, blocking);
  return serve(nullptr, std::move(router), gate);
}

void BM_RouterAndGate(benchmark::State& state) {
  static Served s = serve_clear_tenant(tavro::server::Blocking::No);
  run_callers(state, s.address, "/tavro.v1.catalog.CatalogService/ClearTenant");
}

void BM_RouterGateAndHandlerPool(benchmark::State& state) {
  static Served s = serve_clear_tenant(tavro::server::Blocking::Yes);
  run_callers(state, s.address, "/tavro.v1.catalog.CatalogService/ClearTenant");
}

BENCHMARK(BM_BareEcho)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RouterAndGate)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RouterGateAndHandlerPool)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
