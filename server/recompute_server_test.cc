// PipelineService Recompute through the real tavro-server binary on a
// SQLite catalog and a local result root, called by @grpc/grpc-js
// (server/testing/recompute_client.js): statement tables derived from a
// source and from each other, recomputed alone and in a cascade, and a
// neighbour graph built over the wire and recomputed.

#include <random>

#include <gtest/gtest.h>

#include "ai/compute/testing/inline_job_env.h"
#include "server/testing/served_tables.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTenantA = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/recompute_client.js";

class RecomputeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("recompute-server");
    write_served_config(config_path(), dir_, data(), "f32");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path config_path() const { return dir_ / "tavro.toml"; }
  fs::path data() const { return dir_ / "data"; }

  // Tenant A's source nums (v = 1, 2), its statement tables r (from nums),
  // a and b (from r, in that order) and c (from a), and its embedding
  // table emb of source docs; then nums moves on to three rows.
  void write_inputs() {
    auto tenant = parse_tenant_id(kTenantA);
    ASSERT_OK(tenant);
    ASSERT_OK(compute::testing::write_parquet(data() / "nums" / "n.parquet",
                                              "SELECT * FROM (VALUES (1::BIGINT), (2)) t(v)"));
    {
      auto s = open_in_process(config_path());
      ASSERT_OK(s);
      ASSERT_OK(
          add_file_source(**s, *tenant, "nums", data() / "nums", catalog::SourceFormat::Parquet));
      auto conn = (*s)->ai->db_session().connect_client(*tenant);
      ASSERT_OK(conn);
      for (const char* sql : {"CREATE TABLE r AS SELECT v FROM nums.public.nums",
                              "CREATE TABLE a AS SELECT v * 10 AS v FROM r",
                              "CREATE TABLE b AS SELECT v + 1 AS v FROM r",
                              "CREATE TABLE c AS SELECT v FROM a WHERE v > 10"})
        ASSERT_OK((*conn)->execute(sql)) << sql;
      std::mt19937 rng(5);
      std::normal_distribution<float> normal;
      std::vector<std::vector<float>> vectors(20);
      for (auto& v : vectors) v = {normal(rng), normal(rng), normal(rng), normal(rng)};
      ASSERT_OK(write_embedding_table(**s, *tenant, "docs", "emb", vectors, 1));
    }
    ASSERT_OK(compute::testing::write_parquet(data() / "nums" / "n.parquet",
                                              "SELECT * FROM (VALUES (1::BIGINT), (2), (3)) t(v)"));
  }

  fs::path dir_;
};

TEST_F(RecomputeServer, RecomputeAloneAndInACascadeOverTheWire) {
  ASSERT_NO_FATAL_FAILURE(write_inputs());
  ServerProcess server(TAVRO_SERVER_BINARY, {"--config", config_path().string()},
                       {{"TAVRO_AUDIT_MASTER_KEY", kServedMasterKey}});
  ASSERT_TRUE(server.wait_listening()) << server.output();
  auto [status, output] = run_node(TAVRO_NODE, kClient, "recompute", server.flight_port());
  ASSERT_EQ(status, 0) << output << "\nserver:\n" << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
}

}  // namespace
}  // namespace tavro::server::testing
