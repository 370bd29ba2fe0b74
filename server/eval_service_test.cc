// The evaluations through the real tavro-server binary, called by
// @grpc/grpc-js (server/testing/eval_client.js): embedding tables whose
// vectors a text checkpoint written by the test encoded (recorded as
// generation from the source records them, before the server starts), a
// source of documents, classification and NER checkpoints, and golden
// tables made with CREATE TABLE AS. A user evaluates a table, compares
// two, scores both models and reads the per-query rows back.

#include <ATen/ATen.h>

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/session/inference_session.h"
#include "ai/session/testing/eval_checkpoints.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/tenant_catalog.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"
#include "server/testing/served_tables.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

using ai::testing::set_classifier_bias;
using ai::testing::write_text_model;

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kTenant = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/eval_client.js";

const std::vector<std::pair<std::string, std::string>> kDocs = {
    {"d0", "the quick brown fox"}, {"d1", "a lazy dog sleeps"},   {"d2", "red apples and pears"},
    {"d3", "ships sail the sea"},  {"d4", "rain over the hills"}, {"d5", "an old stone bridge"},
    {"d6", "bright city lights"},  {"d7", "quiet forest paths"},
};

class EvalService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("eval-service");
    fs::create_directories(data());
    std::ofstream(config_path()) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                                 << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                                 << "health_listen = \"127.0.0.1:0\"\n"
                                 << "[sources]\nroots = [\"" << data().string() << "\"]\n"
                                 << "[models]\nlocal_model_root = \"" << models().string()
                                 << "\"\n[gpu]\ndevice = -1\n[worker]\nenabled = false\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path config_path() const { return dir_ / "tavro.toml"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path models() const { return dir_ / "models"; }

  // The models rows, the source and the two tables of the tenant, written
  // through a session of the server's own configuration.
  void prepare() {
    auto served = open_in_process(config_path());
    ASSERT_OK(served);
    auto& catalog = (*served)->catalog;
    auto& ai = (*served)->ai;
    auto tenant = parse_tenant_id(kTenant);
    ASSERT_OK(tenant);
    {
      db::TenantScope scope(*tenant);
      for (const auto& [id, path] :
           {std::pair{"enc-id", encoder_}, {"cls-id", cls_}, {"ner-id", ner_}}) {
        catalog::CatalogArgs a;
        a.push(catalog::CatalogValue::text(id));
        a.push(catalog::CatalogValue::text(path.string()));
        a.push(catalog::CatalogValue::text(kTenant));
        a.push(catalog::CatalogValue::text(catalog::testing::kStamp));
        ASSERT_OK(catalog.transaction(
            false, catalog::CatalogIsolation::ReadCommitted, [&](catalog::CatalogConn& conn) {
              return conn.execute(
                  "INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
                  "metadata, tenant_id, created_at, updated_at) VALUES ($1, $2, 'local', "
                  "'text_embedding', 'candle', 1, 'ready', '{}', $3, $4, $4)",
                  a);
            }));
      }
      std::ofstream csv(data() / "docs.csv");
      csv << "id,body\n";
      for (const auto& [id, text] : kDocs) csv << id << "," << text << "\n";
      csv << "d8,\n";
      csv.close();
      catalog::SourceConnection connection;
      connection.url = (data() / "docs.csv").string();
      connection.format = catalog::SourceFormat::Csv;
      catalog::SourceRepo repo(catalog::TenantCatalog(catalog, db::TenantBinding::make()));
      ASSERT_OK(repo.insert_source("docs", catalog::SourceType::File, connection));
      for (const auto& [name, docs] : {std::pair{"emb", kDocs.size()}, {"emb_small", 4ul}}) {
        store::NewResultTable table;
        table.table_name = name;
        table.source_id = "docs";
        table.key_column = "id";
        table.model = encoder_.string();
        std::vector<store::EmbeddingPair> rows;
        for (std::size_t i = 0; i < docs; ++i) {
          auto v = ai->encode_query(encoder_.string(), kDocs[i].second);
          ASSERT_OK(v);
          rows.emplace_back(kDocs[i].first, std::move(*v));
        }
        store::FinishInputs finish{
            {store::InputAnchor{"docs", "v1", store::AnchorKind::SourceVersion}},
            store::ProducingDescriptor{store::ProducingDescriptor::Embedding{
                encoder_.string(), config::ModelTask::TextEmbedding, "docs", {"body"}, "id", 64}},
            store::materialization_env_host()};
        ASSERT_OK(ai->store()->write_table(table, 64, rows, std::move(finish)));
      }
    }
  }

  fs::path dir_, encoder_, cls_, ner_;
};

TEST_F(EvalService, AUserEvaluatesComparesScoresAndReadsTheRowsBack) {
  encoder_ = write_text_model(models() / "enc", 41);
  cls_ = write_text_model(models() / "cls", 13, R"("id2label": {"0": "neg", "1": "pos"})");
  ASSERT_NO_FATAL_FAILURE(set_classifier_bias(cls_, at::tensor({0.0f, std::log(9.0f)})));
  ner_ = write_text_model(models() / "ner", 14,
                          R"("id2label": {"0": "O", "1": "B-PER", "2": "I-PER"})");
  ASSERT_NO_FATAL_FAILURE(set_classifier_bias(ner_, at::tensor({0.0f, 5.0f, 0.0f})));
  ASSERT_NO_FATAL_FAILURE(prepare());

  const json input = {
      {"statements",
       {"CREATE TABLE gold AS SELECT * FROM (VALUES ('q1', 'quick fox', 'd0'), ('q1', '', 'd1'), "
        "('q2', 'apples', 'd2'), ('q3', 'sea ships', 'd3'), ('q4', 'stone bridge', 'd5')) "
        "t(query_id, query_text, relevant_id)",
        "CREATE TABLE gold_cls AS SELECT * FROM (VALUES ('d0', 'pos'), ('d1', 'neg'), "
        "('d8', 'neg'), ('zz', 'pos')) t(id, label)",
        "CREATE TABLE gold_ner AS SELECT * FROM (VALUES ('d0', 'PER', 900, 901), ('d8', 'PER', 0, "
        "1)) t(id, label, start, \"end\")"}},
      {"calls", json::array({json::array({"EvalEmbeddings",
                                          {{"source_id", "docs"},
                                           {"embedding_table", "emb"},
                                           {"golden_source", "gold"},
                                           {"k", 3},
                                           {"cohorts", {{"q2", {{"tags", {{"lang", "en"}}}}}}},
                                           {"method", {{"exact", json::object()}}}}}),
                             json::array({"EvalCompare",
                                          {{"source_id", "docs"},
                                           {"golden_source", "gold"},
                                           {"k", 3},
                                           {"embedding_tables", {"emb_small", "emb"}}}}),
                             json::array({"EvalInference",
                                          {{"model_id", cls_.string()},
                                           {"source_id", "docs"},
                                           {"columns", {"body"}},
                                           {"golden_source", "gold_cls"},
                                           {"label_column", "label"},
                                           {"task", "EVAL_TASK_CLASSIFICATION"}}}),
                             json::array({"EvalInference",
                                          {{"model_id", ner_.string()},
                                           {"source_id", "docs"},
                                           {"columns", {"body"}},
                                           {"golden_source", "gold_ner"},
                                           {"label_column", "label"},
                                           {"task", "EVAL_TASK_NER"}}})})}};
  const auto in_path = dir_ / "in.json", out_path = dir_ / "out.json";
  std::ofstream(in_path) << input.dump();
  auto server = std::make_unique<ServerProcess>(
      TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config_path().string()},
      std::vector<std::pair<std::string, std::string>>{
          {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
  ASSERT_TRUE(server->wait_listening()) << server->output();
  auto [status, output] = run_node(TAVRO_NODE, kClient, "full", server->flight_port(),
                                   {in_path.string(), out_path.string()});
  ASSERT_EQ(status, 0) << output << server->output();
  const auto results = json::parse(std::ifstream(out_path));
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) ASSERT_TRUE(r.contains("reply")) << r.dump() << server->output();

  // One table: its per-query results, and the same rows read back.
  const auto& embeddings = results[0];
  const auto& per_query = embeddings["reply"]["per_query"];
  ASSERT_EQ(per_query.size(), 4u);
  EXPECT_EQ(per_query[0]["query_id"], "q1");
  EXPECT_EQ(per_query[1]["cohorts"], json({{"lang", "en"}}));
  EXPECT_EQ(per_query[0]["recall_curve"].size(), 4u);
  ASSERT_EQ(embeddings["per_query"].size(), 4u);
  EXPECT_EQ(embeddings["per_query"][1]["cohorts"], R"({"lang":"en"})");
  EXPECT_EQ(embeddings["per_query"][1]["eval_run_id"], embeddings["reply"]["eval_run_id"]);
  EXPECT_TRUE(
      embeddings["per_query"][0]["metrics"].get<std::string>().starts_with(R"({"distance":)"));

  // Two tables: the first is the baseline, the second carries the deltas.
  const auto& tables = results[1]["reply"]["tables"];
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["embedding_table"], "emb_small");
  EXPECT_TRUE(tables[0]["comparison"].is_null());
  const auto& second = tables[1];
  const double mrr0 = tables[0]["report"]["metrics"]["mrr"].get<double>();
  const double mrr1 = second["report"]["metrics"]["mrr"].get<double>();
  EXPECT_DOUBLE_EQ(second["comparison"]["mrr"]["delta"].get<double>(), mrr1 - mrr0);
  EXPECT_FALSE(second["comparison"]["significance"].is_null());

  // The classifier says "pos" everywhere; d8's empty text fails the model
  // and is scored all the same; zz is in no source row.
  const auto& cls = results[2]["reply"];
  EXPECT_DOUBLE_EQ(cls["metrics"]["classification"]["accuracy"].get<double>(), 1.0 / 3.0);
  EXPECT_EQ(cls["rows"].size(), 3u);
  // NER: d8 failed and is skipped; d0's gold span is not found.
  const auto& ner = results[3]["reply"];
  EXPECT_EQ(ner["rows"].size(), 1u);
  EXPECT_EQ(ner["metrics"]["ner"]["recall"].get<double>(), 0.0);
  EXPECT_EQ(ner["metrics"]["ner"]["per_type"]["PER"]["support"], "1");

  server->signal(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0) << server->output();
  catalog::SqliteOpenOptions o;
  o.artifact_dir = (dir_ / "art").string();
  auto c = catalog::Catalog::open_sqlite(o);
  ASSERT_OK(c);
  auto types = catalog::testing::first_column(
      *c, "SELECT eval_type || '|' || COALESCE(model_id, '') FROM eval_runs ORDER BY eval_type");
  EXPECT_EQ(types,
            (std::vector<std::string>{"classification|cls-id", "embedding|enc-id",
                                      "embedding|enc-id", "embedding|enc-id", "ner|ner-id"}));
}

}  // namespace
}  // namespace tavro::server::testing
