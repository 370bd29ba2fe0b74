// OpenCLIP through the real tavro-server binary: an OpenCLIP checkpoint
// under [models] local_model_root, PNG and TIFF files under a [sources]
// roots entry, EncodeQuery IMAGE and TEXT from @grpc/grpc-js
// (server/testing/clip_client.js), the image vectors imported or generated
// from a source of paths and bytes, and searched; annotate over the images.

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/inference/local_model.h"
#include "ai/inference/media/testing/image_writers.h"
#include "ai/inference/testing/cpu_model.h"
#include "ai/model/model_files.h"
#include "base/quoting.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "platform/engine/engine.h"
#include "server/testing/parquet_source.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;
namespace media = inference::media;

const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/clip_client.js";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string json_vector(const std::vector<float>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

class ClipServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("clip-server");
    fs::create_directories(data() / "images");
    encoders::testing::write_open_clip_checkpoint(model_dir());
    for (int i = 0; i < 8; ++i) {
      const auto image =
          media::testing::random_image(24 + 3 * i, 32 - i, i % 2 ? 4 : 3, i == 5 ? 16 : 8, 100 + i);
      const bool tiff = i % 3 == 2;
      const std::string name = fmt::format("image{}.{}", i, tiff ? "tif" : "png");
      std::ofstream(data() / "images" / name, std::ios::binary)
          << (tiff ? media::testing::encode_tiff(image) : media::testing::encode_png(image));
      files_.push_back(name);
    }
    std::ofstream(data() / "tall.png", std::ios::binary)
        << media::testing::encode_png(media::DecodedImage{
               1, 100000, 3, 8, std::vector<std::uint8_t>(std::size_t{3} * 100000, 9), {}});
    // Tiny on disk; its header declares 10^10 pixels.
    std::ofstream(data() / "huge.png", std::ios::binary)
        << media::testing::png_declaring(100000, 100000);
    write_model_server_config(dir_ / "tavro.toml", dir_, data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path model_dir() const { return dir_ / "models" / "clip"; }

  std::shared_ptr<const inference::LocalModel> load(model::ModelTask task) {
    auto m = tavro::testing::load_on_cpu(model_dir(), task);
    EXPECT_OK(m);
    return *m;
  }

  // The images' and texts' vectors from the model loaded in this process,
  // and for each text the images by falling cosine.
  void write_expected(const std::vector<std::string>& texts) {
    auto m = load(model::ModelTask::ImageEmbedding);
    arrow::BinaryBuilder images(arrow::binary());
    for (const auto& f : files_) images.append(read_file(data() / "images" / f));
    auto out = m->forward(*m->prepare({*images.finish()}, model::ModelTask::ImageEmbedding));
    ASSERT_OK(out);
    std::vector<std::vector<float>> image_vectors;
    std::string json = R"({"images": [)";
    for (std::size_t i = 0; i < files_.size(); ++i) {
      auto v = out->embedding_at(i);
      ASSERT_OK(v);
      image_vectors.push_back(*v);
      json += fmt::format(R"({}{{"file": "{}", "vector": {}}})", i ? ", " : "", files_[i],
                          json_vector(*v));
    }
    json += R"(], "texts": [)";
    arrow::BinaryBuilder tb(arrow::utf8());
    for (const auto& t : texts) tb.append(t);
    auto text_out = m->forward(*m->prepare({*tb.finish()}, model::ModelTask::TextEmbedding));
    ASSERT_OK(text_out);
    for (std::size_t t = 0; t < texts.size(); ++t) {
      auto q = text_out->embedding_at(t);
      ASSERT_OK(q);
      std::vector<std::pair<double, std::size_t>> scored;
      for (std::size_t i = 0; i < image_vectors.size(); ++i) {
        double dot = 0;
        for (std::size_t k = 0; k < q->size(); ++k) dot += double((*q)[k]) * image_vectors[i][k];
        scored.emplace_back(-dot, i);
      }
      std::sort(scored.begin(), scored.end());
      std::vector<std::size_t> order;
      for (const auto& [_, i] : scored) order.push_back(i);
      json += fmt::format(R"({}{{"text": "{}", "vector": {}, "order": [{}]}})", t ? ", " : "",
                          texts[t], json_vector(*q), fmt::join(order, ", "));
    }
    std::ofstream(data() / "expected.json") << json << "]}";
  }

  // A Parquet source under data()/<id> written by the engine.
  void write_source(const std::string& id, const std::string& rows_sql) {
    write_parquet_rows(data() / id / "d.parquet", rows_sql);
  }

  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", (dir_ / "tavro.toml").string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  std::string expect_node(ServerProcess& server, const std::string& test_case) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server.flight_port(),
                                     {data().string(), model_dir().string()});
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server.output();
    return output;
  }

  fs::path dir_;
  std::vector<std::string> files_;
};

TEST_F(ClipServer, TextQueriesRankTheImagesAndAnImageFindsItself) {
  ASSERT_NO_FATAL_FAILURE(write_expected({"a photo of a cat", "the sea at dawn", "red and blue"}));
  auto server = start();
  expect_node(*server, "encode_images");
  ASSERT_NO_FATAL_FAILURE(write_parquet_rows(
      data() / "vectors" / "vectors.parquet",
      fmt::format("SELECT _row_id, vector::FLOAT[] AS vector FROM read_csv({}, delim = '\t', "
                  "header = true, columns = {{'_row_id': 'VARCHAR', 'vector': 'VARCHAR'}})",
                  quote_string_literal((data() / "vectors.csv").string()))));
  expect_node(*server, "search");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// GenerateEmbeddings IMAGE over a column of paths and one of bytes gives
// the in-process vectors; text queries rank the generated table's images;
// a row that cannot be embedded ends its generation naming the row; annotate
// answers every row, the unembeddable ones as errors.
TEST_F(ClipServer, GeneratedImageTablesAndAnnotate) {
  ASSERT_NO_FATAL_FAILURE(write_expected({"a photo of a cat", "the sea at dawn", "red and blue"}));
  std::mt19937 rng(5);
  std::string noise(300, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::ofstream(data() / "broken.png", std::ios::binary) << noise;
  std::string rows;
  for (std::size_t i = 0; i < files_.size(); ++i)
    rows += fmt::format(
        "{}SELECT {}::BIGINT AS id, filename AS path, content AS bytes FROM "
        "read_blob({})",
        i ? " UNION ALL " : "", i, quote_string_literal((data() / "images" / files_[i]).string()));
  ASSERT_NO_FATAL_FAILURE(write_source("shots", rows));
  const std::string first = quote_string_literal((data() / "images" / files_[0]).string());
  for (const auto& [id, second] : std::vector<std::pair<std::string, std::string>>{
           {"with_null", "NULL"},
           {"with_broken", quote_string_literal((data() / "broken.png").string())},
           {"with_tall", quote_string_literal((data() / "tall.png").string())},
           {"with_huge", quote_string_literal((data() / "huge.png").string())},
           {"with_outside", "'/etc/hostname'"}})
    ASSERT_NO_FATAL_FAILURE(write_source(
        id, fmt::format("SELECT * FROM (VALUES (0::BIGINT, {}), (1::BIGINT, {}::VARCHAR)) "
                        "t(id, path)",
                        first, second)));

  auto server = start();
  const std::string out = expect_node(*server, "generate_images");
  std::smatch m;
  for (const std::string label : {"PATHS", "BYTES"}) {
    ASSERT_TRUE(std::regex_search(out, m, std::regex(label + "=(\\S+)"))) << out;
    const auto vectors = read_table_vectors(dir_ / "art", m[1]);
    ASSERT_EQ(vectors.size(), files_.size()) << label;
    auto model = load(model::ModelTask::ImageEmbedding);
    arrow::BinaryBuilder images(arrow::binary());
    for (const auto& f : files_) images.append(read_file(data() / "images" / f));
    auto want =
        model->forward(*model->prepare({*images.finish()}, model::ModelTask::ImageEmbedding));
    ASSERT_OK(want);
    for (std::size_t i = 0; i < files_.size(); ++i) {
      auto w = want->embedding_at(i);
      ASSERT_OK(w);
      const auto& got = vectors.at(std::to_string(i));
      ASSERT_EQ(got.size(), w->size()) << label << " " << i;
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], (*w)[k], 1e-5) << label << " image " << i << " component " << k;
    }
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

}  // namespace
}  // namespace tavro::server::testing
