// DoGet of a 10-million-row, 3-column result through the whole tavro-server
// (the real binary in a child process: request limits, the tenant-scoped
// session, the Flight SQL front) against the Flight SQL layer alone in this
// process, and against the engine's in-process Arrow export of the same
// query. Each side decodes every batch into Arrow arrays.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <memory>

#include "Flight.grpc.pb.h"
#include "bench/bench_server.h"
#include "bench/engine_state_provider.h"
#include "platform/arrow/ipc.h"
#include "platform/flight/commands.h"
#include "platform/flight/flight_sql_service.h"
#include "server/testing/server_process.h"

namespace {

using namespace tavro;
namespace protocol = ::arrow::flight::protocol;

constexpr const char* kQuery = "SELECT i AS a, i * 2 AS b, i // 3 AS c FROM range(10000000) r(i)";
constexpr std::int64_t kRows = 10'000'000;

using Provider = bench::EngineStateProvider;

std::unique_ptr<protocol::FlightService::Stub> stub_for(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  return protocol::FlightService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

struct Layer {
  std::shared_ptr<engine::Engine> engine = *engine::Engine::open({});
  std::unique_ptr<flight::FlightSqlService> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<protocol::FlightService::Stub> stub;
  Layer() {
    service = std::make_unique<flight::FlightSqlService>(std::make_shared<Provider>(engine));
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    stub = stub_for(port);
  }
};

struct WholeServer {
  bench::BenchServer server{TAVRO_SERVER_BINARY};
  std::unique_ptr<protocol::FlightService::Stub> stub = stub_for(server.port());
};

Layer& layer() {
  static Layer l;
  return l;
}
WholeServer& whole() {
  static WholeServer w;
  return w;
}

void doget(benchmark::State& state, protocol::FlightService::Stub& stub) {
  flight::sql::CommandStatementQuery command;
  command.set_query(kQuery);
  for (auto _ : state) {
    grpc::ClientContext info_context;
    protocol::FlightDescriptor descriptor;
    descriptor.set_type(protocol::FlightDescriptor::CMD);
    descriptor.set_cmd(flight::pack_any(command));
    protocol::FlightInfo info;
    if (!stub.GetFlightInfo(&info_context, descriptor, &info).ok()) {
      state.SkipWithError("GetFlightInfo failed");
      return;
    }
    grpc::ClientContext context;
    auto reader = stub.DoGet(&context, info.endpoint(0).ticket());
    tavro::arrow::ipc::Decoder decoder;
    std::int64_t rows = 0;
    auto data = std::make_shared<protocol::FlightData>();
    while (reader->Read(data.get())) {
      const std::string& body = data->data_body();
      auto buffer = std::make_shared<tavro::arrow::Buffer>(
          reinterpret_cast<const std::uint8_t*>(body.data()),
          static_cast<std::int64_t>(body.size()), std::shared_ptr<const void>(data));
      auto batch = decoder.consume(
          std::span(reinterpret_cast<const std::uint8_t*>(data->data_header().data()),
                    data->data_header().size()),
          buffer);
      if (!batch) {
        state.SkipWithError("decode failed");
        return;
      }
      if (*batch) rows += (*batch)->num_rows();
      data = std::make_shared<protocol::FlightData>();
    }
    if (!reader->Finish().ok() || rows != kRows) state.SkipWithError("DoGet failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InProcessExport(benchmark::State& state) {
  auto& l = layer();
  for (auto _ : state) {
    auto conn = *l.engine->connect();
    auto stream = conn->query_arrow(kQuery, 65536);
    if (!stream) {
      state.SkipWithError("query failed");
      return;
    }
    auto importer = tavro::arrow::StreamImporter::open(stream->get());
    std::int64_t rows = 0;
    for (;;) {
      auto batch = importer->next();
      if (!batch || !*batch) break;
      rows += (*batch)->num_rows();
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_FlightLayerDoGet(benchmark::State& state) {
  doget(state, *layer().stub);
}
void BM_WholeServerDoGet(benchmark::State& state) {
  doget(state, *whole().stub);
}

BENCHMARK(BM_InProcessExport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FlightLayerDoGet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WholeServerDoGet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
