// PipelineService.AssembleContext through the real tavro-server binary on a
// SQLite catalog and a local result root, called by @grpc/grpc-js
// (server/testing/context_client.js) with the rows decoded by apache-arrow.

#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/testing/served_tables.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTenantA = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/context_client.js";

TEST(ContextServer, AssembleContextAnswersKeysAggregateAndRows) {
  const fs::path dir = fresh_dir("context-server");
  const fs::path data = dir / "data";
  fs::create_directories(data / "docs");
  fs::create_directories(data / "edges");
  write_served_config(dir / "tavro.toml", dir, data, "f32");
  {
    std::ofstream docs(data / "docs" / "docs.csv");
    docs << "id,label,score\n";
    for (int i = 0; i < 20; ++i) docs << fmt::format("k{},L{},{}\n", i, i, i / 10.0);
    docs << "k5,M5,0.5\n";
    std::ofstream(data / "edges" / "edges.csv") << "src,dst\nk0,k1\nk0,k7\nk7,k2\n";
  }
  {
    auto served = open_in_process(dir / "tavro.toml");
    ASSERT_OK(served);
    auto tenant = parse_tenant_id(kTenantA);
    ASSERT_OK(tenant);
    ASSERT_OK(add_file_source(**served, *tenant, "docs", data / "docs"));
    ASSERT_OK(add_file_source(**served, *tenant, "edges", data / "edges"));
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < 20; ++i)
      vectors.push_back({static_cast<float>(std::cos(i)), static_cast<float>(std::sin(i)),
                         static_cast<float>(i / 10.0), 1.0f});
    ASSERT_OK(write_embedding_table(**served, *tenant, "docs", "emb", vectors, 1));
  }
  ServerProcess server(TAVRO_SERVER_BINARY, {"--config", (dir / "tavro.toml").string()},
                       {{"TAVRO_AUDIT_MASTER_KEY", kServedMasterKey}});
  ASSERT_TRUE(server.wait_listening()) << server.output();
  auto [status, output] = run_node(TAVRO_NODE, kClient, "assemble", server.flight_port());
  EXPECT_EQ(status, 0) << output << "\nserver:\n" << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavro::server::testing
