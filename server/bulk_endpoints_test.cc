// Large results through the real binary, with the server configured for 1,
// 4 and 8 endpoints: the arrow-rs client and a raw client reading every
// endpoint side by side each get every row exactly once; a result that
// orders its rows comes from one endpoint, in order.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/testing/server_process.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/bulk_client.js";

class BulkEndpoints : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("bulk-endpoints");
    const auto config = dir_ / "tavro.toml";
    std::ofstream(config) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                          << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                          << "health_listen = \"127.0.0.1:0\"\n"
                          << "flight_endpoints = " << GetParam() << "\n"
                          << "[worker]\nenabled = false\n";
    server_ = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", config.string()});
    ASSERT_TRUE(server_->wait_listening()) << server_->output();
  }
  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait_exit();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void run(const std::string& test_case) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server_->flight_port(),
                                     {std::to_string(GetParam())});
    ASSERT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server_->output();
    std::cout << output;
  }

  fs::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_P(BulkEndpoints, EveryRowOnceThroughTheArrowRsClient) {
  run("arrow_rs");
}
TEST_P(BulkEndpoints, EveryRowOnceReadingTheEndpointsSideBySide) {
  run("side_by_side");
}
TEST_P(BulkEndpoints, AnOrderedResultIsOneEndpointInOrder) {
  run("ordered");
}

INSTANTIATE_TEST_SUITE_P(Endpoints, BulkEndpoints, ::testing::Values(1, 4, 8));

}  // namespace
}  // namespace tavro::server::testing
