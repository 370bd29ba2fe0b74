// PipelineService Recompute through the real tavro-server binary on a
// SQLite catalog and a local result root, called by @grpc/grpc-js
// (server/testing/recompute_client.js): statement tables derived from a
// source and from each other, recomputed alone and in a cascade, and a
// neighbour graph built over the wire and recomputed.

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/session/inference_session.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/manifest/materialization_env.h"
#include "db/tenancy/tenant_scope.h"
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
    std::ofstream(config_path()) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                                 << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                                 << "health_listen = \"127.0.0.1:0\"\n"
                                 << "[sources]\nroots = [\"" << data().string() << "\"]\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path config_path() const { return dir_ / "tavro.toml"; }
  fs::path data() const { return dir_ / "data"; }

  // Tenant A's source nums (v = 1, 2), its statement tables r (from nums),
  // a and b (from r, in that order) and c (from a), and its embedding
  // table emb of source docs.
  void write_inputs() {
    auto loaded = config::TavroConfig::load(config_path());
    ASSERT_OK(loaded);
    auto cfg = std::make_shared<const config::TavroConfig>(std::move(*loaded));
    auto catalog = catalog::open_catalog(*cfg);
    ASSERT_OK(catalog);
    ASSERT_OK(catalog->migrate());
    auto tenant = parse_tenant_id(kTenantA);
    ASSERT_OK(tenant);
    ASSERT_OK(compute::testing::write_parquet(data() / "nums" / "n.parquet",
                                              "SELECT * FROM (VALUES (1::BIGINT), (2)) t(v)"));
    ASSERT_OK(compute::testing::add_file_source(*catalog, data(), "nums", *tenant));
    auto keys = std::make_shared<audit::EnvAuditKeySource>(
        audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}}));
    auto db_session = db::Session::open(keys, cfg, db::TenantBinding::make());
    ASSERT_OK(db_session);
    auto ai = ai::InferenceSession::open({cfg, *catalog, std::move(*db_session), nullptr});
    ASSERT_OK(ai);
    {
      auto conn = (*ai)->db_session().connect_client(*tenant);
      ASSERT_OK(conn);
      for (const char* sql : {"CREATE TABLE r AS SELECT v FROM nums.public.nums",
                              "CREATE TABLE a AS SELECT v * 10 AS v FROM r",
                              "CREATE TABLE b AS SELECT v + 1 AS v FROM r",
                              "CREATE TABLE c AS SELECT v FROM a WHERE v > 10"})
        ASSERT_OK((*conn)->execute(sql)) << sql;
      db::TenantScope scope(*tenant);
      std::mt19937 rng(5);
      std::normal_distribution<float> normal;
      std::vector<store::EmbeddingPair> rows;
      for (int i = 0; i < 20; ++i)
        rows.emplace_back(fmt::format("k{}", i),
                          std::vector<float>{normal(rng), normal(rng), normal(rng), normal(rng)});
      store::NewResultTable table;
      table.table_name = "emb";
      table.source_id = "docs";
      table.key_column = "id";
      table.model = "acme/encoder";
      table.dimensions = 4;
      ASSERT_OK((*ai)->store()->write_table(
          table, 4, rows,
          store::FinishInputs{
              {store::InputAnchor{"docs", "v1", store::AnchorKind::SourceVersion}},
              store::ProducingDescriptor{store::ProducingDescriptor::Embedding{
                  "acme/encoder", config::ModelTask::TextEmbedding, "docs", {"body"}, "id", 4}},
              store::materialization_env_host()}));
    }
    (*ai)->close();
    catalog->close();
    // The source moves on: a recompute reads three rows.
    ASSERT_OK(compute::testing::write_parquet(data() / "nums" / "n.parquet",
                                              "SELECT * FROM (VALUES (1::BIGINT), (2), (3)) t(v)"));
  }

  fs::path dir_;
};

TEST_F(RecomputeServer, RecomputeAloneAndInACascadeOverTheWire) {
  ASSERT_NO_FATAL_FAILURE(write_inputs());
  ServerProcess server(TAVRO_SERVER_BINARY, {"--config", config_path().string()},
                       {{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
  ASSERT_TRUE(server.wait_listening()) << server.output();
  auto [status, output] = run_node(TAVRO_NODE, kClient, "recompute", server.flight_port());
  ASSERT_EQ(status, 0) << output << "\nserver:\n" << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
}

}  // namespace
}  // namespace tavro::server::testing
