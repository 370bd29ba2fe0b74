// A CLAP audio checkpoint through the local model loader: the HTSAT tower
// and the feature-extractor geometry at load, the refusals naming the
// model, and a saved adapter on the audio tower.

#include <fstream>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inference/local_model.h"
#include "ai/inference/model_bundle.h"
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
    auto resolved = model::resolve_model_directory(dir, model::ModelSource::local(dir.string()),
                                                   ModelTask::AudioEmbedding);
    if (!resolved) return fail(resolved.error());
    resolved->adapter_path = adapter;
    auto bundle = load_model_bundle(*resolved, ComputePrecision::F32);
    if (!bundle) return fail(bundle.error());
    concurrency::DeviceRequest req;
    req.devices = {-1};
    req.ordinal = -1;
    return load_local_model(*resolved, *bundle, req, concurrency::CudaDriver::open());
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

}  // namespace
}  // namespace tavro::inference
