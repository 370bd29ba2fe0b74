// The graph methods of PipelineService through the real tavro-server
// binary on a SQLite catalog and a local result root, called by
// @grpc/grpc-js (server/testing/graph_client.js), and a queued propagation
// job claimed and run by the server's own worker.

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/job/job_result.h"
#include "ai/job/job_spec.h"
#include "ai/session/inference_session.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/source_repo.h"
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
const std::string kQueuedJob = "0f4a3e2d-1c0b-4a9f-8e7d-6c5b4a392817";
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/graph_client.js";

class GraphPipelines : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("graph-pipelines");
    fs::create_directories(data() / "edges");
    std::ofstream(config_path()) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                                 << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                                 << "health_listen = \"127.0.0.1:0\"\n"
                                 << "[sources]\nroots = [\"" << data().string() << "\"]\n"
                                 << "[worker]\nenabled = true\nidle_poll_secs = 1\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path config_path() const { return dir_ / "tavro.toml"; }
  fs::path data() const { return dir_ / "data"; }

  std::shared_ptr<const config::TavroConfig> config() {
    auto loaded = config::TavroConfig::load(config_path());
    EXPECT_TRUE(loaded);
    return std::make_shared<const config::TavroConfig>(std::move(*loaded));
  }

  // Tenant A's embedding table "emb" of source docs (40 rows of 4
  // dimensions), and edges among its rows as a CSV of the edge source.
  void write_inputs() {
    auto cfg = config();
    auto catalog = catalog::open_catalog(*cfg);
    ASSERT_OK(catalog);
    ASSERT_OK(catalog->migrate());
    auto keys = std::make_shared<audit::EnvAuditKeySource>(
        audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}}));
    auto db_session = db::Session::open(keys, cfg, db::TenantBinding::make());
    ASSERT_OK(db_session);
    auto ai = ai::InferenceSession::open({cfg, *catalog, std::move(*db_session), nullptr});
    ASSERT_OK(ai);
    auto tenant = parse_tenant_id(kTenantA);
    ASSERT_OK(tenant);
    {
      db::TenantScope scope(*tenant);
      std::mt19937 rng(5);
      std::normal_distribution<float> normal;
      std::vector<store::EmbeddingPair> rows;
      for (int i = 0; i < 40; ++i)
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
    std::ofstream edges(data() / "edges" / "edges.csv");
    edges << "src,dst,weight\n";
    for (int i = 0; i < 40; ++i)
      edges << fmt::format("k{},k{},{}\nk{},k{},0.5\n", i, (i + 1) % 40, 1.0 + i % 3, i,
                           (i + 7) % 40);
    edges.close();

    // The edges as tenant A's source, and a queued propagation over them
    // for the server's worker to claim once it starts.
    const catalog::TenantCatalog scoped(*catalog, db::TenantBinding::make(*tenant));
    catalog::SourceConnection connection;
    connection.url = (data() / "edges").string();
    connection.format = catalog::SourceFormat::Csv;
    ASSERT_OK(
        catalog::SourceRepo(scoped).insert_source("edges", catalog::SourceType::File, connection));
    job::Propagate propagate;
    propagate.request.source_id = "docs";
    propagate.request.embedding_table = "emb";
    propagate.request.edge_source = {job::RegisteredEdges{"edges", "src", "dst", {}, "weight", {}}};
    propagate.request.hops = 2;
    propagate.request.hop_cap = 3;
    propagate.request.alpha = 0.25;
    propagate.request.weighting = job::EdgeWeighting::EdgeSimilarity;
    propagate.cache = job::CachePolicy::Bypass;
    auto spec = job::JobSpec{propagate}.to_json();
    ASSERT_OK(spec);
    catalog::JobSubmission submission;
    submission.job_id = kQueuedJob;
    submission.kind = "propagate";
    submission.spec = *spec;
    {
      db::TenantScope scope(*tenant);
      ASSERT_OK(catalog::JobsRepo(*catalog).submit_job(submission));
    }
    catalog->close();
  }

  fs::path dir_;
};

TEST_F(GraphPipelines, TheThreeMethodsAnswerTablesAndAQueuedPropagationRunsOnTheWorker) {
  ASSERT_NO_FATAL_FAILURE(write_inputs());
  ServerProcess server(TAVRO_SERVER_BINARY, {"--config", config_path().string()},
                       {{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
  ASSERT_TRUE(server.wait_listening()) << server.output();
  auto [status, output] =
      run_node(TAVRO_NODE, kClient, "pipelines", server.flight_port(), {kQueuedJob});
  ASSERT_EQ(status, 0) << output << "\nserver:\n" << server.output();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
}

}  // namespace
}  // namespace tavro::server::testing
