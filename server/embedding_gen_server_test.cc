// Embedding generation and refresh through the real tavro-server binary,
// called by @grpc/grpc-js (server/testing/embedding_gen_client.js), over a
// tiny random BERT checkpoint under [models] local_model_root and a file
// source the test rewrites between the calls.

#include <fstream>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/quoting.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/config/config.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/engine/engine.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "server/testing/parquet_source.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kClient =
    std::string(TAVRO_SOURCE_ROOT) + "/server/testing/embedding_gen_client.js";

class EmbeddingGen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("embedding-gen");
    model_ = dir_ / "models" / "bert";
    encoders::testing::BertShape shape;
    shape.vocab = 1000;
    encoders::testing::write_bert_checkpoint(model_, shape, "", 41);
    std::mt19937 rng(7);
    std::ofstream(model_ / "tokenizer.json")
        << tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 400), 60).dump();
    std::mt19937 words(11);
    for (int i = 0; i < 20; ++i) titles_.push_back(tokenizers::testing::synthetic_text(words, 4));
    std::ofstream(config_path()) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                                 << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                                 << "health_listen = \"127.0.0.1:0\"\n"
                                 << "[server.limits]\nmax_in_flight = 0\n"
                                 << "max_in_flight_per_connection = 0\n"
                                 << "[sources]\nroots = [\"" << data().string() << "\"]\n"
                                 << "[models]\nlocal_model_root = \"" << (dir_ / "models").string()
                                 << "\"\n"
                                 << "[gpu]\ndevice = -1\n"
                                 << "[worker]\nenabled = false\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path config_path() const { return dir_ / "tavro.toml"; }
  fs::path data() const { return dir_ / "data"; }
  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config_path().string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  // The source `id` as one Parquet file of (id, title), replaced whole.
  void write_source(const std::string& id, const std::string& rows_sql) {
    write_parquet_rows(data() / id / "d.parquet", rows_sql);
  }
  void write_docs(const std::vector<std::string>& titles, const std::vector<int>& keys) {
    std::string values;
    for (std::size_t i = 0; i < keys.size(); ++i)
      values += fmt::format("{}({}::BIGINT, {})", i ? ", " : "", keys[i],
                            quote_string_literal(titles[static_cast<std::size_t>(keys[i])]));
    write_source("docs", fmt::format("SELECT * FROM (VALUES {}) t(id, title)", values));
  }

  std::string node(ServerProcess& server, const std::string& test_case,
                   std::vector<std::string> extra) {
    extra.insert(extra.begin(), {data().string(), model_.string()});
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server.flight_port(), extra);
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server.output();
    return output;
  }

  fs::path dir_;
  fs::path model_;
  std::vector<std::string> titles_;
};

TEST_F(EmbeddingGen, GenerateSearchRefreshCompactAndExpire) {
  std::vector<int> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(i);
  ASSERT_NO_FATAL_FAILURE(write_docs(titles_, keys));
  auto server = start();
  const std::string out = node(*server, "generate", {titles_[7]});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("TABLE=(\\S+)"))) << out;
  const std::string table = m[1];

  // Row 3 gone, row 7 rewritten.
  keys.erase(keys.begin() + 3);
  titles_[7] = "the cat sat on the mat again";
  ASSERT_NO_FATAL_FAILURE(write_docs(titles_, keys));
  node(*server, "refresh", {table, titles_[7]});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(EmbeddingGen, ADeadlinePassingMidRunFailsTheJobAndLeavesNoTable) {
  ASSERT_NO_FATAL_FAILURE(write_source(
      "big",
      "SELECT i::BIGINT AS id, repeat('the cat sat on a mat ', 1 + i % 7) || i AS title "
      "FROM range(400000) t(i)"));
  auto server = start();
  node(*server, "deadline", {});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();

  // Once the next start's reconciliation has run, no table of the run is
  // left ready or building, and its object is gone.
  auto restarted = start();
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait_exit(), 0) << restarted->output();
  auto loaded = config::TavroConfig::load(config_path());
  ASSERT_OK(loaded);
  auto catalog = catalog::open_catalog(*loaded);
  ASSERT_OK(catalog);
  EXPECT_EQ(
      catalog::testing::scalar_int(
          *catalog, "SELECT COUNT(*) FROM result_tables WHERE status IN ('ready', 'building')"),
      0);
  EXPECT_EQ(catalog::testing::scalar_text(*catalog, "SELECT status FROM jobs").value_or(""),
            "failed");
  catalog->close();
}

}  // namespace
}  // namespace tavro::server::testing
