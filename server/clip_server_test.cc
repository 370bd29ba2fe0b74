// OpenCLIP through the real tavro-server binary: an OpenCLIP checkpoint
// under [models] local_model_root, PNG and TIFF files under a [sources]
// roots entry, EncodeQuery IMAGE and TEXT from @grpc/grpc-js
// (server/testing/clip_client.js), the image vectors imported and searched.

#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/inference/local_model.h"
#include "ai/inference/media/testing/image_writers.h"
#include "ai/model/model_files.h"
#include "base/quoting.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "platform/engine/engine.h"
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
    std::ofstream(dir_ / "tavro.toml")
        << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        << "[gpu]\ndevice = -1\n"
        << "[models]\nlocal_model_root = \"" << (dir_ / "models").string() << "\"\n"
        << "[sources]\nroots = [\"" << data().string() << "\"]\n"
        << "[worker]\nenabled = false\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path model_dir() const { return dir_ / "models" / "clip"; }

  std::shared_ptr<const inference::LocalModel> load(model::ModelTask task) {
    auto resolved = model::resolve_model_directory(
        model_dir(), model::ModelSource::local(model_dir().string()), task);
    EXPECT_OK(resolved);
    auto bundle = inference::load_model_bundle(*resolved, config::ComputePrecision::F32);
    EXPECT_OK(bundle);
    concurrency::DeviceRequest req;
    req.devices = {-1};
    req.ordinal = -1;
    auto m = inference::load_local_model(*resolved, *bundle, req, concurrency::CudaDriver::open());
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

  fs::path dir_;
  std::vector<std::string> files_;
};

TEST_F(ClipServer, TextQueriesRankTheImagesAndAnImageFindsItself) {
  ASSERT_NO_FATAL_FAILURE(write_expected({"a photo of a cat", "the sea at dawn", "red and blue"}));
  auto server = start();
  expect_node(*server, "encode_images");
  fs::create_directories(data() / "vectors");
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  auto conn = (*engine)->connect();
  ASSERT_OK(conn);
  ASSERT_OK((*conn)->execute(fmt::format(
      "COPY (SELECT _row_id, vector::FLOAT[] AS vector FROM read_csv({}, delim = '\t', header = "
      "true, columns = {{'_row_id': 'VARCHAR', 'vector': 'VARCHAR'}})) TO {} (FORMAT parquet)",
      quote_string_literal((data() / "vectors.csv").string()),
      quote_string_literal((data() / "vectors" / "vectors.parquet").string()))));
  expect_node(*server, "search");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

}  // namespace
}  // namespace tavro::server::testing
