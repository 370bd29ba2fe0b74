// A CLAP audio checkpoint through the local model loader: the HTSAT tower
// and the feature-extractor geometry at load, the refusals naming the
// model, and a saved adapter on the audio tower.

#include <fstream>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inference/local_model.h"
#include "ai/inference/media/audio_decode.h"
#include "ai/inference/model_bundle.h"
#include "ai/inference/testing/cpu_model.h"
#include "encoders/testing/htsat_checkpoint.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::inference {
namespace {

namespace fs = std::filesystem;

class ClapLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new tavro::testing::TempDir("clap-load");
    ckpt_ = new encoders::testing::HtsatCheckpoint(
        encoders::testing::write_htsat_checkpoint(tmp_->path() / "clap"));
  }
  static void TearDownTestSuite() {
    delete ckpt_;
    delete tmp_;
  }

  static Result<std::shared_ptr<const LocalModel>> load(
      const fs::path& dir, const std::optional<fs::path>& adapter = std::nullopt) {
    return testing::load_on_cpu(dir, ModelTask::AudioEmbedding, adapter);
  }

  // A copy of the checkpoint with `edit` applied to its directory.
  static fs::path variant(const std::string& name,
                          const std::function<void(const fs::path&)>& edit) {
    const fs::path dir = tmp_->path() / name;
    fs::create_directories(dir);
    for (const char* f : {"config.json", "model.safetensors", "preprocessor_config.json"}) {
      fs::copy_file(ckpt_->dir / f, dir / f, fs::copy_options::overwrite_existing);
    }
    edit(dir);
    return dir;
  }
  static void edit_audio_config(const fs::path& dir,
                                const std::function<void(nlohmann::json&)>& change) {
    std::ifstream in(dir / "config.json");
    nlohmann::json config = nlohmann::json::parse(in);
    change(config["audio_config"]);
    std::ofstream(dir / "config.json") << config.dump();
  }

  static at::Tensor ref(const std::string& name) { return ckpt_->reference.at(name); }

  static tavro::testing::TempDir* tmp_;
  static encoders::testing::HtsatCheckpoint* ckpt_;
};
tavro::testing::TempDir* ClapLoad::tmp_ = nullptr;
encoders::testing::HtsatCheckpoint* ClapLoad::ckpt_ = nullptr;

TEST_F(ClapLoad, TheAudioTowerAndItsFeatureGeometryLoad) {
  auto m = load(ckpt_->dir);
  ASSERT_OK(m);
  ASSERT_TRUE((*m)->audio_encoder);
  EXPECT_FALSE((*m)->text_encoder);
  EXPECT_FALSE((*m)->vision_encoder);
  EXPECT_EQ((*m)->audio_encoder->num_mel_bins(), 16u);
  ASSERT_TRUE((*m)->audio_features.has_value());
  EXPECT_EQ((*m)->audio_features->feature_size, 16u);
  EXPECT_EQ((*m)->audio_features->sampling_rate, 16000u);
  EXPECT_EQ((*m)->audio_features->hop_length, 160u);
  auto got = (*m)->audio_encoder->forward(ref("features").to(at::kFloat), {true, false});
  ASSERT_OK(got);
  EXPECT_LT((*got - ref("embed")).abs().max().item<double>(), 1e-5);
  auto wrong = (*m)->audio_encoder->forward(ref("features").to(at::kFloat), {true});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Inference error: Audio forward pass failed: Configuration: HTSAT patch embed: "
            "is_longer has 1 flags for a batch of 2");
}

TEST_F(ClapLoad, RefusalsNameTheModelAndTheStep) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::string text;
  };
  const Case cases[] = {
      {"no-preprocessor", [](const fs::path& d) { fs::remove(d / "preprocessor_config.json"); },
       "CLAP audio model is missing preprocessor_config.json (the feature-extractor geometry the "
       "front-end is driven by)"},
      {"bad-preprocessor",
       [](const fs::path& d) {
         std::ofstream(d / "preprocessor_config.json") << R"({"feature_size": 16})";
       },
       "Invalid CLAP preprocessor_config.json: Inference error: missing integer field "
       "'sampling_rate'"},
      {"scalar-stride",
       [](const fs::path& d) { edit_audio_config(d, [](auto& a) { a["patch_stride"] = 4; }); },
       "Failed to parse CLAP audio config: Configuration: invalid ClapAudioConfig: invalid type: "
       "integer `4`, expected an array of length 2"},
      {"relu",
       [](const fs::path& d) { edit_audio_config(d, [](auto& a) { a["hidden_act"] = "relu"; }); },
       "Failed to construct HTSAT-Swin CLAP audio tower: Configuration: HtsatAudioConfig."
       "hidden_act = \"relu\" is unsupported"},
      {"huge-window",
       [](const fs::path& d) { edit_audio_config(d, [](auto& a) { a["window_size"] = 1024; }); },
       "Failed to construct HTSAT-Swin CLAP audio tower: Configuration: HtsatAudioConfig."
       "window_size = 1024 is above the largest supported window 32"},
  };
  for (const auto& c : cases) {
    auto m = load(variant(c.name, c.edit));
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_NE(m.error().display().find(c.text), std::string::npos) << m.error().display();
  }
}

TEST_F(ClapLoad, ASavedAdapterInstallsOnTheAudioTower) {
  job::AdapterConfig adapter;
  adapter.model_type = "clap_audio_model";
  adapter.tower = model::Tower::Audio;
  adapter.lora_rank = 2;
  adapter.lora_alpha = 4;
  adapter.target_modules = {"query", "value"};
  lora::TensorMap tensors;
  for (int i = 0; i < 2; ++i) {
    const std::int64_t d = 32 << i;
    for (int j = 0; j < 2; ++j) {
      for (const char* slot : {"query", "value"}) {
        const auto name = fmt::format("layers.{}.blocks.{}.{}", i, j, slot);
        tensors[name + ".lora_a"] = at::randn({2, d}) * 0.1;
        tensors[name + ".lora_b"] = at::randn({d, 2}) * 0.1;
      }
    }
  }
  const fs::path dir = tmp_->path() / "adapter";
  fs::create_directories(dir);
  ASSERT_OK(lora::write_adapter_config(dir, tensors, adapter));
  ASSERT_OK(lora::write_adapter_tensors(dir / "adapter.safetensors", tensors));
  auto adapted = load(ckpt_->dir, dir);
  ASSERT_OK(adapted);
  auto plain = load(ckpt_->dir);
  ASSERT_OK(plain);
  const at::Tensor features = ref("features").to(at::kFloat);
  auto a = (*adapted)->audio_encoder->forward(features, {true, false});
  auto p = (*plain)->audio_encoder->forward(features, {true, false});
  ASSERT_OK(a);
  ASSERT_OK(p);
  EXPECT_GT((*a - *p).abs().max().item<double>(), 1e-4);

  // An adapter whose tensors do not fit the tower names the adapted build.
  tensors["layers.0.blocks.0.query.lora_a"] = at::randn({2, 7});
  const fs::path bad = tmp_->path() / "bad-adapter";
  fs::create_directories(bad);
  ASSERT_OK(lora::write_adapter_config(bad, tensors, adapter));
  ASSERT_OK(lora::write_adapter_tensors(bad / "adapter.safetensors", tensors));
  auto refused = load(ckpt_->dir, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find(
                "Failed to construct LoRA-adapted HTSAT-Swin CLAP audio tower: "),
            std::string::npos)
      << refused.error().display();
}

// A 16-bit mono WAV of `frames` samples of a slow sine at `hz`.
std::string sine_wav(std::uint32_t rate, std::uint32_t frames, double hz) {
  std::string pcm;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(12000.0 * std::sin(2.0 * M_PI * hz * i / rate));
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) +
         u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" +
         u32(static_cast<std::uint32_t>(pcm.size())) + pcm;
}

TEST_F(ClapLoad, AudioRowsEmbedThroughTheTowerAndBadRowsStayZero) {
  auto m = load(ckpt_->dir);
  ASSERT_OK(m);
  const std::string a = sine_wav(16000, 16000, 440.0);
  const std::string b = sine_wav(8000, 30000, 97.0);  // longer than a clip: fused
  arrow::BinaryBuilder builder(arrow::binary());
  builder.append(a);
  builder.append_null();
  builder.append("not audio");
  builder.append(b);
  const arrow::Array rows = *builder.finish();
  auto prepared = (*m)->prepare({rows}, ModelTask::AudioEmbedding);
  ASSERT_OK(prepared);
  const auto* audio = std::get_if<PreparedInput::Audio>(&prepared->payload);
  ASSERT_NE(audio, nullptr);
  const at::Tensor features = audio->features.clone();
  const auto flags = audio->is_longer;
  auto out = (*m)->forward(std::move(*prepared));
  ASSERT_OK(out);
  EXPECT_EQ(out->row_status, (std::vector<std::uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(out->row_errors[1], "Null or missing audio input");
  EXPECT_NE(out->row_errors[2].find("Failed to probe audio container"), std::string::npos)
      << out->row_errors[2];

  // The same clips decoded and featurised here, then through the tower.
  auto direct =
      media::preprocess_clap_fusion({*media::decode_audio_clip(a), *media::decode_audio_clip(b)},
                                    *(*m)->audio_features, at::kCPU, 1);
  ASSERT_OK(direct);
  EXPECT_TRUE(at::equal(features, direct->features));
  EXPECT_EQ(flags, direct->is_longer);
  auto tower = (*m)->audio_encoder->forward(direct->features, direct->is_longer);
  ASSERT_OK(tower);
  const std::int64_t dim = tower->size(1);
  ASSERT_EQ(out->float_outputs.size(), 1u);
  const auto& flat = out->float_outputs[0];
  ASSERT_EQ(flat.size(), static_cast<std::size_t>(4 * dim));
  const std::int64_t source[] = {0, -1, -1, 1};
  for (std::int64_t r = 0; r < 4; ++r) {
    for (std::int64_t k = 0; k < dim; ++k) {
      const float want = source[r] < 0 ? 0.0f : (*tower)[source[r]][k].item<float>();
      EXPECT_NEAR(flat[r * dim + k], want, 1e-6) << r << "," << k;
    }
  }

  // A chunk with no usable row never reaches the tower and stays zero.
  arrow::BinaryBuilder nulls(arrow::binary());
  nulls.append_null();
  auto empty = (*m)->prepare({*nulls.finish()}, ModelTask::AudioEmbedding);
  ASSERT_OK(empty);
  EXPECT_TRUE(std::holds_alternative<PreparedInput::Empty>(empty->payload));
  auto zeros = (*m)->forward(std::move(*empty));
  ASSERT_OK(zeros);
  EXPECT_EQ(zeros->row_errors, (std::vector<std::string>{"Null or missing audio input"}));
  EXPECT_EQ(zeros->float_outputs[0], std::vector<float>(static_cast<std::size_t>(dim), 0.0f));

  // An input prepared for another modality is refused, not embedded.
  PreparedInput wrong;
  wrong.task = ModelTask::AudioEmbedding;
  wrong.payload = PreparedInput::Image{at::zeros({1, 3, 4, 4})};
  wrong.positions = {0};
  wrong.row_status = {1};
  wrong.row_errors = {""};
  auto refused = (*m)->forward(std::move(wrong));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Inference error: audio embedding forward over an input prepared for another "
            "modality");
}

TEST_F(ClapLoad, AProjectionHeadAppliesToAudioEmbeddings) {
  job::ProjectionHeadConfig head;
  head.lora_rank = 2;
  head.lora_alpha = 4;
  const at::Tensor a = at::randn({2, 32}) * 0.3;
  const at::Tensor b = at::randn({32, 2}) * 0.3;
  lora::TensorMap tensors{{"projection.lora_a", a}, {"projection.lora_b", b}};
  const fs::path dir = tmp_->path() / "head";
  fs::create_directories(dir);
  ASSERT_OK(lora::write_adapter_config(dir, tensors, head));
  ASSERT_OK(lora::write_adapter_tensors(dir / "adapter.safetensors", tensors));
  auto headed = load(ckpt_->dir, dir);
  ASSERT_OK(headed);
  ASSERT_TRUE((*headed)->projection_head.has_value());
  arrow::BinaryBuilder builder(arrow::binary());
  builder.append(sine_wav(16000, 12000, 300.0));
  builder.append(sine_wav(16000, 20000, 60.0));
  const arrow::Array rows = *builder.finish();
  auto prepared = (*headed)->prepare({rows}, ModelTask::AudioEmbedding);
  ASSERT_OK(prepared);
  const auto& audio = std::get<PreparedInput::Audio>(prepared->payload);
  auto tower = (*headed)->audio_encoder->forward(audio.features, audio.is_longer);
  ASSERT_OK(tower);
  // An identity base plus the low-rank update, alpha / rank times.
  const at::Tensor want = *tower + 2.0 * at::matmul(at::matmul(*tower, a.t()), b.t());
  auto out = (*headed)->forward(std::move(*prepared));
  ASSERT_OK(out);
  const auto& flat = out->float_outputs[0];
  ASSERT_EQ(flat.size(), 64u);
  for (std::int64_t r = 0; r < 2; ++r)
    for (std::int64_t k = 0; k < 32; ++k)
      EXPECT_NEAR(flat[r * 32 + k], want[r][k].item<float>(), 1e-5) << r << "," << k;
}

}  // namespace
}  // namespace tavro::inference
