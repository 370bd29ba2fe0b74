// Loading 10 million rows of 3 columns into a result table through the
// whole tavro-server (the real binary in a child process) with Flight SQL's
// CommandStatementIngest, against the engine loading the same rows from a
// Parquet file with COPY ... FROM into a table of its own in this process.
// The rows are encoded once, before either side is timed; the ingest counts
// from the first message sent to the server's answer, so the write of the
// table's Parquet object and its publication are inside it.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Flight.grpc.pb.h"
#include "FlightSql.pb.h"
#include "bench/bench_server.h"
#include "platform/arrow/ipc.h"
#include "platform/engine/engine.h"
#include "platform/flight/commands.h"
#include "server/testing/server_process.h"

namespace {

using namespace tavro;
namespace protocol = ::arrow::flight::protocol;

constexpr const char* kRows = "SELECT i AS a, i / 2 AS b, i // 3 AS c FROM range(10000000) r(i)";
constexpr std::int64_t kRowCount = 10'000'000;

// The rows as Flight data messages (schema first) and as a Parquet file.
struct Rows {
  std::filesystem::path dir = server::testing::fresh_dir("ingest-bench");
  std::vector<protocol::FlightData> messages;
  std::filesystem::path parquet = dir / "rows.parquet";
  Rows() {
    auto engine = *engine::Engine::open({});
    auto conn = *engine->connect();
    if (!conn->execute(fmt::format("COPY ({}) TO '{}' (FORMAT parquet)", kRows, parquet.string())))
      std::abort();
    auto stream = conn->query_arrow(kRows, 131072);
    if (!stream) std::abort();
    auto importer = tavro::arrow::StreamImporter::open(stream->get());
    if (!importer) std::abort();
    tavro::arrow::ipc::Encoder encoder(importer->schema());
    auto schema = encoder.schema_message();
    messages.emplace_back();
    messages.back().set_data_header(schema.metadata);
    for (;;) {
      auto batch = importer->next();
      if (!batch || !*batch) break;
      auto encoded = encoder.batch_messages(**batch);
      if (!encoded) std::abort();
      for (auto& m : *encoded) {
        messages.emplace_back();
        messages.back().set_data_header(std::move(m.metadata));
        messages.back().set_data_body(std::move(m.body));
      }
    }
  }
  ~Rows() { std::filesystem::remove_all(dir); }
};

struct WholeServer {
  bench::BenchServer server{TAVRO_SERVER_BINARY};
  std::unique_ptr<protocol::FlightService::Stub> stub;
  WholeServer() {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(64 * 1024 * 1024);
    stub = protocol::FlightService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials(), args));
  }
};

Rows& rows() {
  static Rows r;
  return r;
}
WholeServer& whole() {
  static WholeServer w;
  return w;
}

void BM_EngineCopyFromParquet(benchmark::State& state) {
  auto& r = rows();
  for (auto _ : state) {
    auto engine = *engine::Engine::open({});
    auto conn = *engine->connect();
    if (!conn->execute("CREATE TABLE t (a BIGINT, b DOUBLE, c BIGINT)") ||
        !conn->execute(fmt::format("COPY t FROM '{}' (FORMAT parquet)", r.parquet.string()))) {
      state.SkipWithError("COPY failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRowCount);
}

void BM_WholeServerIngest(benchmark::State& state) {
  auto& r = rows();
  auto& w = whole();
  flight::sql::CommandStatementIngest command;
  command.set_table("bench_rows");
  auto* options = command.mutable_table_definition_options();
  options->set_if_not_exist(
      flight::sql::CommandStatementIngest::TableDefinitionOptions::TABLE_NOT_EXIST_OPTION_CREATE);
  options->set_if_exists(
      flight::sql::CommandStatementIngest::TableDefinitionOptions::TABLE_EXISTS_OPTION_REPLACE);
  protocol::FlightDescriptor descriptor;
  descriptor.set_type(protocol::FlightDescriptor::CMD);
  descriptor.set_cmd(flight::pack_any(command));
  for (auto _ : state) {
    grpc::ClientContext context;
    auto stream = w.stub->DoPut(&context);
    for (std::size_t i = 0; i < r.messages.size(); ++i) {
      if (i == 0) {
        protocol::FlightData first = r.messages[0];
        *first.mutable_flight_descriptor() = descriptor;
        stream->Write(first);
      } else {
        stream->Write(r.messages[i]);
      }
    }
    stream->WritesDone();
    protocol::PutResult result;
    flight::sql::DoPutUpdateResult count;
    if (!stream->Read(&result) || !count.ParseFromString(result.app_metadata()) ||
        count.record_count() != kRowCount) {
      state.SkipWithError("ingest failed");
      return;
    }
    auto status = stream->Finish();
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRowCount);
}

BENCHMARK(BM_EngineCopyFromParquet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_WholeServerIngest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
