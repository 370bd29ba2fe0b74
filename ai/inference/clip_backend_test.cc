// An OpenCLIP checkpoint through the local backend: both towers at load,
// image chunks from bytes and paths with their per-row failures, the CLIP
// tokenizer's truncation, and saved adapters on one tower.

#include <fstream>
#include <random>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ai/inference/local_model.h"
#include "ai/inference/media/image_decode.h"
#include "ai/inference/media/preprocess.h"
#include "ai/inference/media/testing/image_writers.h"
#include "ai/inference/model_bundle.h"
#include "encoders/clip_vision.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::inference {
namespace {

namespace fs = std::filesystem;

arrow::Array column(const std::vector<std::optional<std::string>>& values,
                    arrow::DataTypePtr type) {
  arrow::BinaryBuilder b(type);
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return *b.finish();
}

class ClipBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new tavro::testing::TempDir("clip-backend");
    ckpt_ = new encoders::testing::OpenClipCheckpoint(
        encoders::testing::write_open_clip_checkpoint(tmp_->path() / "clip"));
    fs::create_directories(tmp_->path() / "root");
  }
  static void TearDownTestSuite() {
    delete ckpt_;
    delete tmp_;
  }

  static Result<std::shared_ptr<const LocalModel>> load(
      ModelTask task, const std::optional<fs::path>& adapter = std::nullopt) {
    const fs::path dir = ckpt_->dir;
    auto resolved =
        model::resolve_model_directory(dir, model::ModelSource::local(dir.string()), task);
    if (!resolved) return fail(resolved.error());
    resolved->adapter_path = adapter;
    auto bundle = load_model_bundle(*resolved, ComputePrecision::F32);
    if (!bundle) return fail(bundle.error());
    concurrency::DeviceRequest req;
    req.devices = {-1};
    req.ordinal = -1;
    return load_local_model(*resolved, *bundle, req, concurrency::CudaDriver::open(),
                            {tmp_->path() / "root"});
  }

  static tavro::testing::TempDir* tmp_;
  static encoders::testing::OpenClipCheckpoint* ckpt_;
};
tavro::testing::TempDir* ClipBackend::tmp_ = nullptr;
encoders::testing::OpenClipCheckpoint* ClipBackend::ckpt_ = nullptr;

TEST_F(ClipBackend, ImageChunksKeepEveryRowInPlace) {
  auto m = load(ModelTask::ImageEmbedding);
  ASSERT_OK(m);
  ASSERT_TRUE((*m)->vision_encoder);
  ASSERT_TRUE((*m)->text_encoder);
  const auto a = media::testing::random_image(40, 30, 3, 8, 1);
  const auto b = media::testing::random_image(32, 32, 4, 16, 2);
  const std::string png_a = media::testing::encode_png(a);
  const std::string tiff_b = media::testing::encode_tiff(b);
  const fs::path root = tmp_->path() / "root";
  std::ofstream(root / "b.tif", std::ios::binary) << tiff_b;
  std::ofstream(root / "broken.png", std::ios::binary) << png_a.substr(0, 60);

  auto bytes = (*m)->prepare({column({png_a, std::nullopt, "not an image"}, arrow::binary())},
                             ModelTask::ImageEmbedding);
  ASSERT_OK(bytes);
  EXPECT_EQ(bytes->row_status, (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(bytes->row_errors[1], "Null or missing image input");
  EXPECT_NE(bytes->row_errors[2].find("Failed to decode image at row 2: "), std::string::npos)
      << bytes->row_errors[2];
  auto out = (*m)->forward(std::move(*bytes));
  ASSERT_OK(out);
  ASSERT_EQ(out->float_outputs[0].size(), 3u * 32);

  auto paths = (*m)->prepare(
      {column({(root / "b.tif").string(), (root / "broken.png").string()}, arrow::utf8())},
      ModelTask::ImageEmbedding);
  ASSERT_OK(paths);
  EXPECT_EQ(paths->row_status, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_NE(paths->row_errors[1].find("(path '" + (root / "broken.png").string() + "')"),
            std::string::npos)
      << paths->row_errors[1];
  auto from_paths = (*m)->forward(std::move(*paths));
  ASSERT_OK(from_paths);

  // The same images through the front end and the tower, normalised here.
  auto decoded_b = media::decode_image(tiff_b);
  ASSERT_OK(decoded_b);
  auto pixels = media::preprocess_image_batch({*media::decode_image(png_a), *decoded_b}, 32,
                                              {0.48145466f, 0.4578275f, 0.40821073f},
                                              {0.26862954f, 0.26130258f, 0.27577711f}, at::kCPU);
  ASSERT_OK(pixels);
  auto tower = (*m)->vision_encoder->forward(*pixels);
  ASSERT_OK(tower);
  const at::Tensor want = *tower / tower->norm(2, 1, true);
  const auto& got = out->float_outputs[0];
  const auto& got_paths = from_paths->float_outputs[0];
  double norm_a = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_NEAR(got[i], want[0][i].item<float>(), 1e-6);
    EXPECT_NEAR(got_paths[i], want[1][i].item<float>(), 1e-6);
    EXPECT_EQ(got[32 + i], 0.0f);
    EXPECT_EQ(got[64 + i], 0.0f);
    EXPECT_EQ(got_paths[32 + i], 0.0f);
    norm_a += double(got[i]) * got[i];
  }
  EXPECT_NEAR(norm_a, 1.0, 1e-6);
}

TEST_F(ClipBackend, EmptyChunksAndForeignPayloads) {
  auto m = load(ModelTask::ImageEmbedding);
  ASSERT_OK(m);
  auto nulls = (*m)->prepare({column({std::nullopt, std::nullopt}, arrow::binary())},
                             ModelTask::ImageEmbedding);
  ASSERT_OK(nulls);
  EXPECT_TRUE(std::holds_alternative<PreparedInput::Empty>(nulls->payload));
  auto out = (*m)->forward(std::move(*nulls));
  ASSERT_OK(out);
  EXPECT_EQ(out->row_errors, (std::vector<std::string>{"Null or missing image input",
                                                       "Null or missing image input"}));
  for (float v : out->float_outputs[0]) EXPECT_EQ(v, 0.0f);

  PreparedInput audio;
  audio.task = ModelTask::ImageEmbedding;
  audio.positions = {0};
  audio.row_status = {1};
  audio.row_errors = {""};
  audio.payload = PreparedInput::Audio{at::zeros({1, 4, 4, 4}), {false}};
  auto refused = (*m)->forward(std::move(audio));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Inference error: image embedding forward over an input prepared for another "
            "modality");

  auto zero = l2_normalize_rows(at::zeros({2, 3}));
  ASSERT_OK(zero);
  EXPECT_EQ(zero->abs().sum().item<float>(), 0.0f);
  EXPECT_EQ(*(*m)->row_costs({column({"x", "y", std::nullopt}, arrow::binary())},
                             ModelTask::ImageEmbedding),
            (std::vector<std::uint32_t>{1, 1, 1}));
}

TEST_F(ClipBackend, TextQueriesTruncateWithEndOfTextLast) {
  auto m = load(ModelTask::TextEmbedding);
  ASSERT_OK(m);
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "a ";
  auto batch = (*m)->tokenize_texts({long_text, "a photo"});
  ASSERT_OK(batch);
  ASSERT_EQ(batch->ids[0].size(), 16u);
  EXPECT_EQ(batch->ids[0][0], 49406u);
  EXPECT_EQ(batch->ids[0][15], 49407u);
  auto prepared =
      (*m)->prepare({column({long_text, "a photo"}, arrow::utf8())}, ModelTask::TextEmbedding);
  ASSERT_OK(prepared);
  auto out = (*m)->forward(std::move(*prepared));
  ASSERT_OK(out);
  double norm = 0;
  for (std::size_t i = 32; i < 64; ++i)
    norm += double(out->float_outputs[0][i]) * out->float_outputs[0][i];
  EXPECT_NEAR(norm, 1.0, 1e-6);
  auto hidden = (*m)->text_encoder->forward_hidden(at::zeros({1, 2}, at::kLong), at::ones({1, 2}));
  ASSERT_FALSE(hidden.has_value());
  EXPECT_NE(hidden.error().display().find("OpenCLIP text encoder does not support forward_hidden"),
            std::string::npos);
}

void write_adapter(const fs::path& dir, const job::AdapterConfig& adapter,
                   const lora::TensorMap& tensors) {
  fs::create_directories(dir);
  ASSERT_OK(lora::write_adapter_config(dir, tensors, adapter));
  ASSERT_OK(lora::write_adapter_tensors(dir / "adapter.safetensors", tensors));
}

TEST_F(ClipBackend, ASavedAdapterInstallsOnTheTowerItNames) {
  job::AdapterConfig adapter;
  adapter.model_type = "open_clip";
  adapter.lora_rank = 2;
  adapter.lora_alpha = 4;
  adapter.target_modules = {"in_proj", "out_proj", "c_fc", "c_proj"};
  lora::TensorMap tensors;
  const std::pair<const char*, std::pair<int, int>> slots[] = {
      {"in_proj", {64, 192}}, {"out_proj", {64, 64}}, {"c_fc", {64, 256}}, {"c_proj", {256, 64}}};
  for (int layer = 0; layer < 2; ++layer) {
    for (const auto& [slot, dims] : slots) {
      const auto name = fmt::format("visual.resblocks.{}.{}", layer, slot);
      tensors[name + ".lora_a"] = at::randn({2, dims.first}) * 0.1;
      tensors[name + ".lora_b"] = at::randn({dims.second, 2}) * 0.1;
    }
  }
  write_adapter(tmp_->path() / "none", adapter, tensors);
  auto none = load(ModelTask::ImageEmbedding, tmp_->path() / "none");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().display().find(
                "saved adapter for an OpenCLIP checkpoint must name which tower it installs on "
                "(\"text\" or \"vision\") in adapter_config.json; found None"),
            std::string::npos)
      << none.error().display();

  adapter.tower = model::Tower::Vision;
  write_adapter(tmp_->path() / "vision", adapter, tensors);
  auto adapted = load(ModelTask::ImageEmbedding, tmp_->path() / "vision");
  ASSERT_OK(adapted);
  auto plain = load(ModelTask::ImageEmbedding);
  ASSERT_OK(plain);
  const at::Tensor pixels = ckpt_->reference.at("pixels").to(at::kFloat);
  auto a = (*adapted)->vision_encoder->forward(pixels);
  auto p = (*plain)->vision_encoder->forward(pixels);
  ASSERT_OK(a);
  ASSERT_OK(p);
  EXPECT_GT((*a - *p).abs().max().item<float>(), 1e-3);
  const at::Tensor ids = ckpt_->reference.at("ids").to(at::kLong);
  auto ta = (*adapted)->text_encoder->embed(ids, at::ones_like(ids));
  auto tp = (*plain)->text_encoder->embed(ids, at::ones_like(ids));
  ASSERT_OK(ta);
  ASSERT_OK(tp);
  EXPECT_TRUE(at::equal(*ta, *tp));
}

}  // namespace
}  // namespace tavro::inference
