// Runs independent Flight and Flight SQL clients from npm against the layer,
// served in this process on a loopback port over an in-memory engine.

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/flight/flight_sql_service.h"
#include "tests/support/assert_ok.h"

namespace tavro::flight {
namespace {

// Hands each call a fresh connection; the scope is the caller's
// "x-test-scope" header. "x-test-refuse" makes the provider answer with its
// own status. Connections handed out are remembered so tests can see them
// released.
class TestProvider final : public StateProvider {
 public:
  explicit TestProvider(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  std::expected<QueryState, grpc::Status> state_for_request(const RequestInfo& request) override {
    if (request.header("x-test-refuse")) {
      return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                          "session refused by the state provider"));
    }
    auto conn = engine_->connect();
    if (!conn)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, conn.error().display()));
    QueryState state;
    state.connection = std::shared_ptr<engine::Connection>(std::move(*conn));
    const std::string* scope = request.header("x-test-scope");
    state.scope = scope ? *scope : "default";
    std::lock_guard lock(mutex_);
    handed_out_.push_back(state.connection);
    return state;
  }

  // Connections still alive (held by a running query or result stream).
  int live_connections() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& w : handed_out_) n += w.expired() ? 0 : 1;
    return n;
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<engine::Connection>> handed_out_;
};

class FlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = engine::Engine::open({});
    ASSERT_OK(engine);
    engine_ = *engine;
    auto conn = engine_->connect();
    ASSERT_TRUE(conn.has_value());
    // The tables the clients query; made here by the test, not by a client.
    for (const char* sql : {
             "CREATE TABLE numbers(id BIGINT, name VARCHAR, score DOUBLE)",
             "INSERT INTO numbers VALUES (1, 'one', 1.5), (2, 'two', NULL), (3, NULL, 3.25), "
             "(4, 'four', -4.0), (5, 'five', 5.5)",
             "CREATE VIEW positive_numbers AS SELECT * FROM numbers WHERE score > 0",
             "CREATE SCHEMA sales",
             "CREATE TABLE sales.orders(order_id INTEGER, amount DECIMAL(10,2), placed DATE)",
             "INSERT INTO sales.orders VALUES (10, 12.50, DATE '2024-01-02')",
             "CREATE TABLE scratch(k INTEGER, v VARCHAR)",
         }) {
      auto st = (*conn)->execute(sql);
      ASSERT_OK(st) << sql;
    }
    provider_ = std::make_shared<TestProvider>(engine_);
    FlightSqlOptions options;
    options.worker_threads = 4;
    service_ = std::make_unique<FlightSqlService>(provider_, options);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_.reset();
    service_.reset();
  }

  // Runs a node test script's case against the server; the script exits 0
  // when every check passes and prints what failed otherwise.
  void run_node(const std::string& script, const std::string& test_case) {
    std::string command = fmt::format("'{}' '{}/{}' {} '{}' 2>&1", TAVRO_NODE, scripts_dir(),
                                      script, port_, test_case);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buf;
    while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << script << " " << test_case << " failed:\n"
        << output;
  }

  static std::string scripts_dir() {
    const char* dir = std::getenv("TAVRO_FLIGHT_TEST_SCRIPTS");
    return dir ? dir : std::string(TAVRO_SOURCE_ROOT) + "/platform/flight/test";
  }

  std::shared_ptr<engine::Engine> engine_;
  std::shared_ptr<TestProvider> provider_;
  std::unique_ptr<FlightSqlService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// ---- raw FlightService calls (@grpc/grpc-js + apache-arrow) ----------------

TEST_F(FlightTest, RawStatementQueryValues) {
  run_node("raw_flight.js", "statement_query");
}
TEST_F(FlightTest, RawLargeResultArrivesInSeveralMessages) {
  run_node("raw_flight.js", "large_result");
}
TEST_F(FlightTest, RawErrorsAreStatuses) {
  run_node("raw_flight.js", "errors");
}
TEST_F(FlightTest, RawPreparedStatementsWithParameters) {
  run_node("raw_flight.js", "prepared");
}
TEST_F(FlightTest, RawUpdates) {
  run_node("raw_flight.js", "updates");
}
TEST_F(FlightTest, RawMetadataCommands) {
  run_node("raw_flight.js", "metadata");
}
TEST_F(FlightTest, RawServiceMethods) {
  run_node("raw_flight.js", "service_methods");
}
TEST_F(FlightTest, RawProviderStatusAndScopes) {
  run_node("raw_flight.js", "provider");
}
TEST_F(FlightTest, RawConcurrentClients) {
  run_node("raw_flight.js", "concurrent");
}

TEST_F(FlightTest, ClientGoingAwayCancelsTheQuery) {
  // The script reads a little of an endless result, then cancels the call.
  run_node("raw_flight.js", "cancel");
  // The statement's stream and connection are released once the call ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (provider_->live_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(provider_->live_connections(), 0);
  // And the server still answers.
  run_node("raw_flight.js", "statement_query");
}

// ---- @firetiger-oss/flight-sql-client --------------------------------------

// DoGet reads its Ticket itself (the method is registered raw): bytes that
// are no Ticket message are refused with a status, not taken as an empty
// ticket.
TEST_F(FlightTest, DoGetRefusesBytesThatAreNoTicket) {
  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
  static const grpc::internal::RpcMethod method("/arrow.flight.protocol.FlightService/DoGet",
                                                grpc::internal::RpcMethod::SERVER_STREAMING);
  const char truncated[] = {0x0a, 0x7f, 'x'};  // field 1, 127 bytes announced, 1 sent
  grpc::Slice slice(truncated, sizeof truncated);
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), method, &context,
                                                                    grpc::ByteBuffer(&slice, 1)));
  grpc::ByteBuffer message;
  EXPECT_FALSE(reader->Read(&message));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "malformed ticket: expected a Flight Ticket message");
}

TEST_F(FlightTest, SqlClientStatements) {
  run_node("sql_client.js", "statements");
}
TEST_F(FlightTest, SqlClientPreparedStatements) {
  run_node("sql_client.js", "prepared");
}
TEST_F(FlightTest, SqlClientMetadata) {
  run_node("sql_client.js", "metadata");
}
TEST_F(FlightTest, SqlClientConcurrentQueries) {
  run_node("sql_client.js", "concurrent");
}

}  // namespace
}  // namespace tavro::flight
