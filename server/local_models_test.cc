// Local models through the real tavro-server binary: a BERT checkpoint
// under [models] local_model_root, encoded by EmbeddingService.EncodeQuery
// from @grpc/grpc-js (server/testing/local_models_client.js), its vectors
// imported and searched, and [server] preload_models with its /readyz
// progress, its refusal and a SIGTERM while it runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/inference/local_model.h"
#include "ai/inference/testing/cpu_model.h"
#include "ai/model/model_files.h"
#include "base/quoting.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "server/testing/parquet_source.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kClient =
    std::string(TAVRO_SOURCE_ROOT) + "/server/testing/local_models_client.js";

std::string tokenizer_text() {
  std::mt19937 rng(7);
  return tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 400), 60).dump();
}

class LocalModels : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("local-models");
    fs::create_directories(data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path model_dir() const { return dir_ / "models" / "bert"; }

  void write_model() {
    encoders::testing::BertShape shape;
    shape.vocab = 1000;
    encoders::testing::write_bert_checkpoint(model_dir(), shape, "", 31);
    std::ofstream(model_dir() / "tokenizer.json") << tokenizer_text();
  }

  void write_config(const std::string& server_extra = "") {
    std::ofstream(dir_ / "tavro.toml")
        << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        << server_extra << "\n[gpu]\ndevice = -1\n"
        << "[models]\nlocal_model_root = \"" << (dir_ / "models").string() << "\"\n"
        << "[sources]\nroots = [\"" << data().string() << "\"]\n"
        << "[worker]\nenabled = false\n";
  }

  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", (dir_ / "tavro.toml").string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  void expect_node(ServerProcess& server, const std::string& test_case) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server.flight_port(),
                                     {data().string(), model_dir().string()});
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server.output();
  }

  // The text's vector from the model loaded in this process.
  void write_expected(const std::string& text) {
    auto m = tavro::testing::load_on_cpu(model_dir(), model::ModelTask::TextEmbedding);
    ASSERT_OK(m);
    arrow::BinaryBuilder b(arrow::utf8());
    b.append(text);
    auto out = (*m)->forward(*(*m)->prepare({*b.finish()}, model::ModelTask::TextEmbedding));
    ASSERT_OK(out);
    auto v = out->embedding_at(0);
    ASSERT_OK(v);
    std::ofstream(data() / "expected.json")
        << fmt::format(R"({{"text": "{}", "vector": [{}]}})", text, fmt::join(*v, ", "));
  }

  fs::path dir_;
};

TEST_F(LocalModels, EncodeQueryServesTheModelsVectorAtTheAskedWidth) {
  write_model();
  ASSERT_NO_FATAL_FAILURE(write_expected("the cat sat on the mat"));
  write_config();
  auto server = start();
  expect_node(*server, "encode");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(LocalModels, EncodedVectorsImportAndFindTheirOwnRowFirst) {
  write_model();
  write_config();
  auto server = start();
  expect_node(*server, "encode_many");
  ASSERT_NO_FATAL_FAILURE(write_parquet_rows(
      data() / "vectors" / "vectors.parquet",
      fmt::format("SELECT _row_id, vector::FLOAT[] AS vector FROM read_csv({}, delim = '\t', "
                  "header = true, columns = {{'_row_id': 'VARCHAR', 'vector': 'VARCHAR'}})",
                  quote_string_literal((data() / "vectors.csv").string()))));
  expect_node(*server, "import_search");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// preprocessor_config.json is a FIFO: the load waits on it until the test
// writes it, so the preload is seen under way, without any timing.
class FifoFile {
 public:
  explicit FifoFile(const fs::path& path) : path_(path) {
    fs::remove(path);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  // Answers the next `reads` opens of the FIFO with an empty JSON object.
  void feed(int reads) {
    writer_ = std::thread([this, reads] {
      const std::string text = "{}";
      for (int i = 0; i < reads; ++i) {
        int fd = ::open(path_.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::size_t done = 0;
        while (done < text.size()) {
          auto n = ::write(fd, text.data() + done, text.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
    });
  }
  ~FifoFile() {
    if (writer_.joinable()) writer_.join();
  }

 private:
  fs::path path_;
  std::thread writer_;
};

std::string readyz(ServerProcess& server) {
  return http(server.health_url("/readyz")).body;
}

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(LocalModels, PreloadShowsItsProgressThenServes) {
  write_model();
  FifoFile fifo(model_dir() / "preprocessor_config.json");
  write_config(fmt::format(R"(preload_models = [{{ id = "{}", task = "text_embedding" }}])",
                           model_dir().string()));
  auto server = start();
  EXPECT_TRUE(wait_for([&] { return readyz(*server).find("preloading 0/1") != std::string::npos; }))
      << readyz(*server);
  // The resolver reads it once, the content digest again.
  fifo.feed(2);
  EXPECT_TRUE(wait_for([&] { return readyz(*server).find("\"ready\"") != std::string::npos; }))
      << readyz(*server) << server->output();
  EXPECT_NE(server->output().find("preloading model"), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(LocalModels, SigtermDuringPreloadExitsZero) {
  write_model();
  FifoFile fifo(model_dir() / "preprocessor_config.json");
  write_config(fmt::format(R"(preload_models = [{{ id = "{}", task = "text_embedding" }}])",
                           model_dir().string()));
  auto server = start();
  EXPECT_TRUE(
      wait_for([&] { return readyz(*server).find("preloading 0/1") != std::string::npos; }));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(LocalModels, APreloadEntryWithoutTaskOrModelsRowStopsTheStart) {
  write_config(R"(preload_models = ["nomodel"])");
  ServerProcess server(TAVRO_SERVER_BINARY, {"--config", (dir_ / "tavro.toml").string()},
                       {{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
  EXPECT_EQ(server.wait_exit(), 1) << server.output();
  EXPECT_NE(server.output().find("preload_models: `nomodel`: no models row; give { id, task }"),
            std::string::npos)
      << server.output();
}

}  // namespace
}  // namespace tavro::server::testing
