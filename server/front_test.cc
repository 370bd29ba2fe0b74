// The main port's HTTP/1.1 side through the real tavro-server binary, seen
// by Node's own http and net clients (server/testing/front_client.js): no
// cross-origin answers, two calls on one kept-alive connection, an idle
// connection closed at the limit, and a call whose deadline passed answered
// "Timeout expired" in gRPC's plain form.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/main_front.h"
#include "server/testing/server_process.h"

namespace tavro::server {
namespace {

using testing::fresh_dir;
using testing::run_node;
using testing::ServerProcess;

const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/front_client.js";

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("front");
    auto config = dir_ / "tavro.toml";
    std::ofstream(config) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                          << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                          << "health_listen = \"127.0.0.1:0\"\n"
                          << "[worker]\nenabled = false\n";
    server_ = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config.string()});
    ASSERT_TRUE(server_->wait_listening()) << server_->output();
  }
  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait_exit();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  nlohmann::json run(const std::string& test_case) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server_->flight_port());
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server_->output();
    try {
      return nlohmann::json::parse(output);
    } catch (const std::exception& e) {
      ADD_FAILURE() << test_case << ": " << e.what() << "\n" << output;
      return {};
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Front, GivesNoCrossOriginAnswers) {
  auto seen = run("preflight");
  EXPECT_EQ(seen["preflight_status"], 400);
  EXPECT_EQ(seen["preflight_body"], 0);
  EXPECT_TRUE(seen["preflight_access"].empty()) << seen.dump();
  EXPECT_EQ(seen["call_status"], 200);
  EXPECT_EQ(seen["call_grpc_status"], "0");
  EXPECT_EQ(seen["call_messages"], 1);
  EXPECT_TRUE(seen["call_access"].empty()) << seen.dump();
}

TEST_F(Front, ServesTwoCallsOnOneConnection) {
  auto seen = run("keepalive");
  ASSERT_EQ(seen["calls"].size(), 2u) << seen.dump();
  for (const auto& call : seen["calls"]) {
    EXPECT_EQ(call["status"], 200);
    EXPECT_EQ(call["grpc_status"], "0");
    EXPECT_EQ(call["messages"], 1);
  }
  EXPECT_EQ(seen["calls"][0]["local_port"], seen["calls"][1]["local_port"]);
  EXPECT_EQ(seen["calls"][1]["reused"], true) << seen.dump();
}

TEST_F(Front, ClosesAnIdleConnectionAtTheLimit) {
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(FrontLimits{}.idle);
  auto seen = run("idle");
  ASSERT_EQ(seen["answered"], true) << seen.dump();
  EXPECT_EQ(seen["head"].get<std::string>().find("connection: close"), std::string::npos);
  const auto after = seen["closed_after_ms"].get<std::int64_t>();
  EXPECT_GE(after, idle.count() - 100);
  EXPECT_LT(after, idle.count() + 3000);
}

// The deadline counts from the request's head: a body that does not come in
// time is the call's deadline passing.
TEST_F(Front, AnswersAPassedDeadlineTimeoutExpired) {
  auto seen = run("timeout");
  EXPECT_EQ(seen["status_line"], "HTTP/1.1 200 OK") << seen.dump();
  EXPECT_EQ(seen["content_type"], "application/grpc");
  EXPECT_EQ(seen["grpc_status"], "1");
  EXPECT_EQ(seen["grpc_message"], "Timeout expired");
  EXPECT_EQ(seen["body"], 0);
  const auto after = seen["answered_after_ms"].get<std::int64_t>();
  EXPECT_GE(after, 250);
  EXPECT_LT(after, 3000);
}

}  // namespace
}  // namespace tavro::server
