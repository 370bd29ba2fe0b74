// annotate() through the real tavro-server binary and a Flight SQL client
// (server/testing/annotate_client.js): tiny checkpoints under [models]
// local_model_root, a result table made by CREATE TABLE AS, and the rows of
// text embedding, classification and NER compared with the same model run
// in this process.

#include <fstream>
#include <random>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inference/local_model.h"
#include "ai/inference/testing/cpu_model.h"
#include "ai/model/model_files.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/config/config.h"
#include "encoders/testing/text_checkpoints.h"
#include "lora/adapter_files.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/annotate_client.js";
constexpr int kRows = 30;

// The body of row i, as the client's CREATE TABLE AS writes it.
std::string body(int i) {
  std::string tea;
  for (int k = 0; k < i % 5; ++k) tea += "tea ";
  return fmt::format("row {} the cat {}", i, tea);
}

class Annotate : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("annotate"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path models() const { return dir_ / "models"; }

  // A BERT checkpoint; with labels, a token or sequence classifier of
  // random weights on top.
  void write_model(const std::string& name, std::uint64_t seed, const std::string& labels = "",
                   std::int64_t outputs = 0) {
    const fs::path dir = models() / name;
    std::mt19937 rng(7);
    const auto tok =
        tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 400), 60);
    encoders::testing::BertShape shape;
    shape.vocab = std::max<std::uint64_t>(1000, tok["model"]["vocab"].size() + 1);
    encoders::testing::write_bert_checkpoint(dir, shape, "", seed, labels);
    std::ofstream(dir / "tokenizer.json") << tok.dump();
    if (outputs == 0) return;
    auto tensors = lora::read_adapter_tensors(dir / "model.safetensors");
    ASSERT_TRUE(tensors.has_value());
    at::manual_seed(static_cast<std::uint64_t>(seed));
    const auto hidden = static_cast<std::int64_t>(shape.hidden);
    (*tensors)["classifier.weight"] = at::randn({outputs, hidden});
    (*tensors)["classifier.bias"] = at::randn({outputs});
    ASSERT_TRUE(lora::write_adapter_tensors(dir / "model.safetensors", *tensors).has_value());
  }

  // The model's outputs for every row, run in this process.
  nlohmann::json expected(const std::string& name, model::ModelTask task) {
    const fs::path dir = models() / name;
    auto m = tavro::testing::load_on_cpu(dir, task);
    EXPECT_TRUE(m.has_value());
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < kRows; ++i) {
      arrow::BinaryBuilder b(arrow::utf8());
      b.append(body(i));
      auto out = (*m)->forward(*(*m)->prepare({*b.finish()}, task));
      EXPECT_TRUE(out.has_value());
      nlohmann::json row;
      if (task == model::ModelTask::TextEmbedding) {
        row["vector"] = out->float_outputs.at(0);
      } else if (task == model::ModelTask::Classification) {
        row["label"] = out->string_outputs.at(0).at(0);
        row["confidence"] = out->float_outputs.at(0).at(0);
        row["all_scores_json"] = out->string_outputs.at(1).at(0);
      } else {
        row["entities"] = out->string_outputs.at(0).at(0);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::unique_ptr<ServerProcess> start(const std::string& extra = "") {
    std::ofstream(dir_ / "tavro.toml")
        << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        << "[gpu]\ndevice = -1\n"
        << "[engine]\nexecution_threads = 4\n"
        << "[inference]\nbatch_size = 4\npartitions = 2\n"
        << "[models]\nlocal_model_root = \"" << models().string() << "\"\n"
        << "[worker]\nenabled = false\n"
        << extra;
    auto server = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", (dir_ / "tavro.toml").string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  void expect_node(ServerProcess& server, const std::string& test_case,
                   const std::vector<std::string>& args = {}) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server.flight_port(), args);
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server.output();
  }

  fs::path dir_;
};

TEST_F(Annotate, RowsEqualTheLocalBackendsForEachTask) {
  write_model("emb", 31);
  write_model("cls", 32, R"("id2label": {"0": "neg", "1": "pos", "2": "mixed"})", 3);
  write_model("ner", 33, R"("id2label": {"0": "O", "1": "B-PER", "2": "I-PER"})", 3);
  nlohmann::json want = {{"emb", expected("emb", model::ModelTask::TextEmbedding)},
                         {"cls", expected("cls", model::ModelTask::Classification)},
                         {"ner", expected("ner", model::ModelTask::Ner)}};
  std::ofstream(dir_ / "expected.json") << want.dump();
  auto server = start();
  expect_node(*server, "rows", {(dir_ / "expected.json").string()});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(Annotate, CreateTableAsRecordsEachModelOnce) {
  write_model("emb", 31);
  write_model("cls", 32, R"("id2label": {"0": "neg", "1": "pos", "2": "mixed"})", 3);
  auto server = start();
  expect_node(*server, "environment");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(Annotate, RefusalsRelationsAndTenants) {
  write_model("emb", 31);
  auto server = start();
  expect_node(*server, "refusals");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// InferenceService.Infer over a registered CSV source whose rows are out of
// key order: the refusals, the rows against the same models run here, the
// jobs and their tables; each call is an inline job of the caller's tenant.
TEST_F(Annotate, InferWritesATableAndAnswersWithItsRows) {
  write_model("emb", 31);
  write_model("cls", 32, R"("id2label": {"0": "neg", "1": "pos", "2": "mixed"})", 3);
  nlohmann::json want = {{"emb", expected("emb", model::ModelTask::TextEmbedding)},
                         {"cls", expected("cls", model::ModelTask::Classification)}};
  std::ofstream(dir_ / "expected.json") << want.dump();
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "docs");
  {
    std::ofstream csv(data / "docs" / "docs.csv");
    csv << "id,body\n";
    for (int k = 0; k < kRows; ++k) {
      const int i = (k * 7) % kRows;  // 7 is prime to 30: every row once
      csv << i << ",\"" << body(i) << "\"\n";
    }
  }
  auto server = start(fmt::format("[sources]\nroots = [\"{}\"]\n", data.string()));
  expect_node(*server, "infer", {(dir_ / "expected.json").string(), data.string()});
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait_exit(), 0) << server->output();

  auto loaded = config::TavroConfig::load(dir_ / "tavro.toml");
  ASSERT_OK(loaded);
  auto catalog = catalog::open_catalog(*loaded);
  ASSERT_OK(catalog);
  const auto count = [&](const std::string& where) {
    return catalog::testing::scalar_int(*catalog, "SELECT COUNT(*) FROM jobs WHERE " + where);
  };
  EXPECT_EQ(count("kind = 'infer'"), count("kind = 'infer' AND execution = 'inline'"));
  EXPECT_EQ(count("kind = 'infer' AND status = 'completed'"), 2);
  EXPECT_EQ(
      catalog::testing::scalar_int(*catalog,
                                   "SELECT COUNT(*) FROM result_tables WHERE status = 'ready' AND "
                                   "table_name LIKE 'infer_%' AND kind = 'model'"),
      2);
  catalog->close();
}

// Calls that end while the model runs over many rows: a deadline, a cancel,
// a CREATE TABLE AS cut by its deadline and an Infer call whose job must end
// (failed, no table) well before the rows would all have been run.
TEST_F(Annotate, CallsThatEndMidRunStopTheModel) {
  write_model("emb", 31);
  constexpr int kMany = 20000;
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "many");
  {
    std::ofstream csv(data / "many" / "many.csv");
    csv << "id,body\n";
    std::string tea;
    for (int k = 0; k < 12; ++k) tea += "the cat drinks tea ";
    for (int i = 0; i < kMany; ++i) csv << i << ",\"" << tea << i << "\"\n";
  }
  auto server = start(fmt::format("[sources]\nroots = [\"{}\"]\n", data.string()));
  expect_node(*server, "stops", {data.string(), std::to_string(kMany), "20000"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

}  // namespace
}  // namespace tavro::server::testing
