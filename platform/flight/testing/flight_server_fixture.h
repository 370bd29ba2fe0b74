#pragma once

// Test-only: the layer served in this process on a loopback port over an
// in-memory engine, and node scripts run against it.

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/flight/flight_sql_service.h"
#include "tests/support/assert_ok.h"

namespace tavro::flight::testing {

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

class FlightServerTest : public ::testing::Test {
 protected:
  // The statements that make the tables the clients query.
  virtual std::vector<std::string> setup_statements() const = 0;
  virtual FlightSqlOptions options() const {
    FlightSqlOptions options;
    options.worker_threads = 4;
    return options;
  }

  void SetUp() override {
    auto engine = engine::Engine::open({});
    ASSERT_OK(engine);
    engine_ = *engine;
    auto conn = engine_->connect();
    ASSERT_TRUE(conn.has_value());
    for (const auto& sql : setup_statements()) {
      auto st = (*conn)->execute(sql);
      ASSERT_OK(st) << sql;
    }
    provider_ = std::make_shared<TestProvider>(engine_);
    service_ = std::make_unique<FlightSqlService>(provider_, options());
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

}  // namespace tavro::flight::testing
