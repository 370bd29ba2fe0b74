// Embedding tables through the real tavro-server binary on a SQLite
// catalog and a local result root, called by @grpc/grpc-js
// (server/testing/embedding_tables_client.js): vectors imported from a
// Parquet file under the source root and searched by their index, with
// recall measured against brute force over the same vectors.

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "ai/session/inference_session.h"
#include "base/quoting.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/manifest/materialization_env.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/engine.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTenantA = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kClient =
    std::string(TAVRO_SOURCE_ROOT) + "/server/testing/embedding_tables_client.js";

class EmbeddingTables : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("embedding-tables"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path config_path() const { return dir_ / "tavro.toml"; }
  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config_path().string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }
  void write_config() {
    std::ofstream(config_path()) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                                 << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                                 << "health_listen = \"127.0.0.1:0\"\n"
                                 << "[server.limits]\nmax_in_flight = 0\n"
                                 << "max_in_flight_per_connection = 0\n"
                                 << "[sources]\nroots = [\"" << data().string() << "\"]\n"
                                 << "[worker]\nenabled = false\n";
  }

  // Tenant A's table "emb_gen" of 10 unit vectors, as embedding generation
  // from source docs records it, written before the server starts.
  void write_generated_table() {
    auto loaded = config::TavroConfig::load(config_path());
    ASSERT_OK(loaded);
    auto config = std::make_shared<const config::TavroConfig>(std::move(*loaded));
    auto catalog = catalog::open_catalog(*config);
    ASSERT_OK(catalog);
    ASSERT_OK(catalog->migrate());
    auto keys = std::make_shared<audit::EnvAuditKeySource>(
        audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}}));
    auto db_session = db::Session::open(keys, config, db::TenantBinding::make());
    ASSERT_OK(db_session);
    auto ai = ai::InferenceSession::open({config, *catalog, std::move(*db_session), nullptr});
    ASSERT_OK(ai);
    auto tenant = parse_tenant_id(kTenantA);
    ASSERT_OK(tenant);
    {
      db::TenantScope scope(*tenant);
      store::NewResultTable table;
      table.table_name = "emb_gen";
      table.source_id = "docs";
      table.key_column = "id";
      table.model = "acme/encoder";
      std::vector<store::EmbeddingPair> rows;
      for (int i = 0; i < 10; ++i)
        rows.emplace_back(fmt::format("g{}", i),
                          std::vector<float>{std::cos(0.3f * i), std::sin(0.3f * i)});
      store::FinishInputs finish{
          {store::InputAnchor{"docs", "v1", store::AnchorKind::SourceVersion}},
          store::ProducingDescriptor{store::ProducingDescriptor::Embedding{
              "acme/encoder", config::ModelTask::TextEmbedding, "docs", {"body"}, "id", 2}},
          store::materialization_env_host()};
      ASSERT_OK((*ai)->store()->write_table(table, 2, rows, std::move(finish)));
    }
    (*ai)->close();
    catalog->close();
  }

  void expect_node(ServerProcess& server, const std::string& test_case) {
    auto [status, output] =
        run_node(TAVRO_NODE, kClient, test_case, server.flight_port(), {data().string()});
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server.output();
  }

  fs::path data() const { return dir_ / "data"; }

  // `rows` unit vectors of `width` as keys k0.., with the source
  // docs (id, bucket = i % 4) they belong to: a Parquet file for the
  // import and the same floats raw for the client's brute force.
  void write_vectors(int rows, int width) {
    fs::create_directories(data() / "docs");
    fs::create_directories(data() / "vectors");
    std::ofstream docs(data() / "docs" / "docs.csv");
    std::ofstream text(dir_ / "vectors.csv");
    std::ofstream raw(data() / "vectors" / "vectors.f32", std::ios::binary);
    docs << "id,bucket\n";
    text << "_row_id\tvector\n";
    // Clustered as real embeddings are: 200 centres, each row near one.
    std::mt19937 rng(20000);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(200,
                                            std::vector<float>(static_cast<std::size_t>(width)));
    for (auto& c : centres)
      for (auto& x : c) x = normal(rng);
    std::vector<float> v(static_cast<std::size_t>(width));
    for (int i = 0; i < rows; ++i) {
      const auto& c = centres[static_cast<std::size_t>(i) % centres.size()];
      float sum = 0;
      for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = c[k] + 0.35f * normal(rng);
        sum += v[k] * v[k];
      }
      for (auto& x : v) x /= std::sqrt(sum);
      docs << fmt::format("k{},{}\n", i, i % 4);
      text << fmt::format("k{}\t[{}]\n", i, fmt::join(v, ", "));
      raw.write(reinterpret_cast<const char*>(v.data()),
                static_cast<std::streamsize>(v.size() * sizeof(float)));
    }
    text.close();
    auto engine = engine::Engine::open({});
    ASSERT_OK(engine);
    auto conn = (*engine)->connect();
    ASSERT_OK(conn);
    ASSERT_OK((*conn)->execute(fmt::format(
        "COPY (SELECT _row_id, vector::FLOAT[] AS vector FROM read_csv({}, delim = '\t', header = "
        "true, columns = {{'_row_id': 'VARCHAR', 'vector': 'VARCHAR'}})) TO {} (FORMAT parquet)",
        quote_string_literal((dir_ / "vectors.csv").string()),
        quote_string_literal((data() / "vectors" / "vectors.parquet").string()))));
  }

  fs::path dir_;
};

TEST_F(EmbeddingTables, ImportedVectorsAreIndexedAndSearchedWithTheRecallOfBruteForce) {
  ASSERT_NO_FATAL_FAILURE(write_vectors(20000, 64));
  write_config();
  auto server = start();
  expect_node(*server, "import_search");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(EmbeddingTables, CompactionAndExpiryAnswerInTheirReplyLayoutAndRefuseImportedTables) {
  ASSERT_NO_FATAL_FAILURE(write_vectors(500, 64));
  write_config();
  ASSERT_NO_FATAL_FAILURE(write_generated_table());
  auto server = start();
  expect_node(*server, "maintenance");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

}  // namespace
}  // namespace tavro::server::testing
