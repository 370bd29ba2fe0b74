#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "encoders/clip_text.h"
#include "encoders/clip_vision.h"
#include "encoders/encoder.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

using nlohmann::json;

json base_config() {
  return json::parse(R"({"model_cfg": {"embed_dim": 32, "quick_gelu": true,
      "vision_cfg": {}, "text_cfg": {"width": 512, "layers": 2}}})");
}

TEST(OpenClipConfig, RefusalsNameTheKeyAndValue) {
  struct Case {
    const char* pointer;
    json value;
    bool remove;
    const char* text;
  };
  const Case cases[] = {
      {"/model_cfg/embed_dim", 512.0, false, "OpenCLIP config missing 'model_cfg.embed_dim'"},
      {"/model_cfg/text_cfg/layers", -1, false,
       "OpenCLIP config missing 'model_cfg.text_cfg.layers'"},
      {"/model_cfg/text_cfg/layers", 12.0, false,
       "OpenCLIP config missing 'model_cfg.text_cfg.layers'"},
      {"/model_cfg/text_cfg", nullptr, true, "OpenCLIP config missing 'model_cfg.text_cfg'"},
      {"/model_cfg/quick_gelu", false, false,
       "OpenCLIP config model_cfg.quick_gelu = false is unsupported: the OpenCLIP blocks compute "
       "QuickGELU only"},
      {"/model_cfg/quick_gelu", nullptr, true,
       "OpenCLIP config model_cfg.quick_gelu = absent is unsupported"},
      {"/model_cfg/quick_gelu", "yes", false,
       "OpenCLIP config model_cfg.quick_gelu = \"yes\" is unsupported"},
      {"/model_cfg/vision_cfg/heads", 0, false,
       "OpenCLIP config model_cfg.vision_cfg.heads = 0 is unsupported"},
      {"/model_cfg/vision_cfg/patch_size", 0, false,
       "OpenCLIP config model_cfg.vision_cfg.patch_size = 0 is unsupported"},
      {"/model_cfg/vision_cfg/heads", 7, false,
       "OpenCLIP config model_cfg.vision_cfg.width = 768 is not a multiple of heads = 7"},
      {"/model_cfg/text_cfg/heads", 3, false,
       "OpenCLIP config model_cfg.text_cfg.width = 512 is not a multiple of heads = 3"},
  };
  for (const auto& c : cases) {
    json doc = base_config();
    const json::json_pointer p(c.pointer);
    if (c.remove) {
      doc.at(p.parent_pointer()).erase(p.back());
    } else {
      doc[p] = c.value;
    }
    auto vision = OpenClipVisionConfig::from_json(doc);
    auto text = OpenClipTextConfig::from_json(doc);
    const bool about_text = std::string(c.pointer).find("text_cfg") != std::string::npos;
    ASSERT_FALSE(about_text ? text.has_value() : vision.has_value())
        << c.pointer << " = " << c.value;
    const std::string shown = about_text ? text.error().display() : vision.error().display();
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
  }
}

TEST(OpenClipConfig, DefaultsAndLenientReads) {
  auto plain = OpenClipVisionConfig::from_json(base_config());
  ASSERT_OK(plain);
  EXPECT_EQ(plain->width, 768u);
  EXPECT_EQ(plain->layers, 12u);
  EXPECT_EQ(plain->heads, 12u);
  EXPECT_EQ(plain->image_size, 224u);
  EXPECT_EQ(plain->patch_size, 32u);
  EXPECT_EQ(plain->positions(), 50u);
  EXPECT_EQ(plain->mlp_hidden(), 3072u);
  EXPECT_FALSE(plain->global_average_pool);
  const std::array<float, 3> mean = {0.48145467f, 0.4578275f, 0.40821072f};
  EXPECT_EQ(plain->mean, mean);

  json doc = base_config();
  doc["model_cfg"]["vision_cfg"] = {{"width", 1280}, {"mlp_ratio", 4.3}};
  doc["preprocess_cfg"] = {{"mean", {0.1, 0.2}}, {"std", {0.5, 0.5, 0.5, 9}}};
  auto c = OpenClipVisionConfig::from_json(doc);
  ASSERT_OK(c);
  EXPECT_EQ(c->mlp_hidden(), 5504u);
  EXPECT_EQ(c->heads, 20u);
  EXPECT_EQ(c->mean, mean);
  EXPECT_EQ(c->std, (std::array<float, 3>{0.5f, 0.5f, 0.5f}));
  doc["preprocess_cfg"]["mean"] = {0.1, "x", 0.3};
  EXPECT_EQ(OpenClipVisionConfig::from_json(doc)->mean, mean);

  auto text = OpenClipTextConfig::from_json(base_config());
  ASSERT_OK(text);
  EXPECT_EQ(text->heads, 8u);
  EXPECT_EQ(text->context_length, 77u);
  EXPECT_EQ(text->vocab_size, 49408u);
}

// The side sizes the batch buffer: refused from the record alone, before any
// file is opened.
TEST(OpenClipConfig, UntrustedImageSideIsRefusedAtLoad) {
  json doc = base_config();
  doc["model_cfg"]["vision_cfg"] = {{"image_size", 65536}, {"patch_size", 65536}};
  auto c = OpenClipVisionConfig::from_json(doc);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display().find(
                "OpenCLIP config model_cfg.vision_cfg.image_size = 65536 is above the largest "
                "served image side 1024") != std::string::npos,
            true)
      << c.error().display();
  doc["model_cfg"]["vision_cfg"] = {{"image_size", 1024}, {"patch_size", 32}};
  EXPECT_OK(OpenClipVisionConfig::from_json(doc));
}

TEST(OpenClipConfig, CausalMaskNeedsAFloatingDtype) {
  auto m = build_causal_mask(4, at::kInt, at::kCPU);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().display().find("additive attention mask: unsupported dtype Int — a mask "
                                     "sentinel is only meaningful in a floating dtype"),
            std::string::npos)
      << m.error().display();
  auto half = build_causal_mask(3, at::kHalf, at::kCPU);
  ASSERT_OK(half);
  EXPECT_EQ(half->to(at::kFloat)[0][2].item<float>(), -65504.0f);
  EXPECT_EQ(half->to(at::kFloat)[2][0].item<float>(), 0.0f);
}

class OpenClipTowers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavro::testing::TempDir("clip");
    ckpt_ = new testing::OpenClipCheckpoint(testing::write_open_clip_checkpoint(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ckpt_;
    delete dir_;
  }
  static EncoderResult<OpenClipVisionModel> vision(bool gap) {
    auto config = OpenClipVisionConfig::from_json(ckpt_->config);
    if (!config) return std::unexpected(config.error());
    config->global_average_pool = gap;
    auto source = open_checkpoint_source(ckpt_->files, model::ComputeDtype::F32, at::kCPU);
    if (!source) return std::unexpected(source.error());
    return OpenClipVisionModel::create(source->push("visual"), *config);
  }
  static EncoderResult<OpenClipTextModel> text() {
    auto config = OpenClipTextConfig::from_json(ckpt_->config);
    if (!config) return std::unexpected(config.error());
    auto source = open_checkpoint_source(ckpt_->files, model::ComputeDtype::F32, at::kCPU);
    if (!source) return std::unexpected(source.error());
    return OpenClipTextModel::create(*source, *config);
  }
  static const at::Tensor& ref(const std::string& name) { return ckpt_->reference.at(name); }

  static tavro::testing::TempDir* dir_;
  static testing::OpenClipCheckpoint* ckpt_;
};
tavro::testing::TempDir* OpenClipTowers::dir_ = nullptr;
testing::OpenClipCheckpoint* OpenClipTowers::ckpt_ = nullptr;

double max_diff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

TEST_F(OpenClipTowers, VisionMatchesTheReferenceWithEitherPooling) {
  ASSERT_EQ(ckpt_->reference.size(), 5u);
  const at::Tensor pixels = ref("pixels").to(at::kFloat);
  for (bool gap : {false, true}) {
    auto tower = vision(gap);
    ASSERT_OK(tower);
    auto both = tower->forward(pixels);
    ASSERT_OK(both);
    EXPECT_EQ(both->sizes(), (std::vector<std::int64_t>{2, 32}));
    EXPECT_LT(max_diff(*both, ref(gap ? "vision_gap" : "vision_cls")), 1e-5) << gap;
    for (std::int64_t i = 0; i < 2; ++i) {
      auto alone = tower->forward(pixels.narrow(0, i, 1));
      ASSERT_OK(alone);
      EXPECT_LT(max_diff(*alone, both->narrow(0, i, 1)), 1e-6);
    }
  }
  // The patch tokens' mean is not the class token.
  EXPECT_GT(max_diff(ref("vision_gap"), ref("vision_cls")), 1e-2);
  auto tower = vision(false);
  ASSERT_OK(tower);
  EXPECT_FALSE(tower->forward(at::zeros({1, 3, 40, 40})).has_value());
}

TEST_F(OpenClipTowers, TextMatchesTheReferenceAndRefusesLongInput) {
  auto tower = text();
  ASSERT_OK(tower);
  const at::Tensor ids = ref("ids").to(at::kLong);
  auto got = tower->forward(ids);
  ASSERT_OK(got);
  EXPECT_LT(max_diff(*got, ref("text")), 1e-5);
  EXPECT_LT(max_diff(got->norm(2, -1), at::ones({3})), 1e-6);
  // Row 1 holds its largest id at 2 and 4: the state at 2 is pooled, so
  // what follows the first end-of-text does not matter.
  at::Tensor changed = ids.narrow(0, 1, 1).clone();
  changed[0][3] = 77;
  auto first = tower->forward(changed);
  ASSERT_OK(first);
  EXPECT_LT(max_diff(*first, got->narrow(0, 1, 1)), 1e-6);
  EXPECT_OK(tower->forward(ids.narrow(0, 0, 2)));
  auto long_input = tower->forward(at::zeros({2, 17}, at::kLong));
  ASSERT_FALSE(long_input.has_value());
  EXPECT_EQ(long_input.error().display(),
            "Sequence length 17 exceeds model's max_position_embeddings 16");
}

TEST_F(OpenClipTowers, EncoderAnswersForTheVisionTower) {
  auto tower = vision(false);
  ASSERT_OK(tower);
  Encoder enc(std::move(*tower));
  EXPECT_EQ(enc.modality(), Modality::Image);
  auto mismatch = enc.encode(TextInput{at::zeros({1, 4}), at::ones({1, 4})});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(
      mismatch.error().display().find("encoder modality mismatch: this encoder consumes image "
                                      "input, but a text batch was supplied"),
      std::string::npos);
  auto max = enc.max_seq_length();
  ASSERT_FALSE(max.has_value());
  EXPECT_NE(max.error().display().find(
                "max_seq_length is a token-sequence property and this encoder consumes image "
                "input; it has no sequence capacity"),
            std::string::npos);
  auto mel = enc.num_mel_bins();
  ASSERT_FALSE(mel.has_value());
  EXPECT_NE(mel.error().display().find("num_mel_bins is a preprocessing property of audio "
                                       "encoders and this encoder consumes image input"),
            std::string::npos);
  EXPECT_EQ(*enc.image_size(), 32u);
  EXPECT_EQ(enc.preprocess_std()->at(1), 0.26130258f);
  auto probe = enc.probe_input(at::kCPU);
  ASSERT_OK(probe);
  const auto& pixels = std::get<ImageInput>(*probe).pixel_values;
  EXPECT_EQ(pixels.sizes(), (std::vector<std::int64_t>{1, 3, 32, 32}));
  EXPECT_EQ(pixels.abs().sum().item<double>(), 0.0);
  ASSERT_OK(enc.encode(*probe));
  EXPECT_TRUE(enc.trainable_vars().empty());
  EXPECT_TRUE(enc.export_adapter_tensors()->empty());

  auto text_tower = text();
  ASSERT_OK(text_tower);
  Encoder text_enc(std::move(*text_tower));
  EXPECT_EQ(*text_enc.max_seq_length(), 16u);
  auto mean = text_enc.preprocess_mean();
  ASSERT_FALSE(mean.has_value());
  EXPECT_NE(mean.error().display().find("preprocess_mean is a preprocessing property of image "
                                        "encoders and this encoder consumes text input"),
            std::string::npos);
  auto embedded = text_enc.encode_text(ref("ids").to(at::kLong), at::ones({3, 16}));
  ASSERT_OK(embedded);
  EXPECT_LT(max_diff(*embedded, ref("text")), 1e-5);
}

TEST_F(OpenClipTowers, AdaptedSlotsExportAndRoundTrip) {
  auto config = OpenClipVisionConfig::from_json(ckpt_->config);
  ASSERT_OK(config);
  auto options = EncoderLoadOptions::text_defaults();
  options.lora.target_modules = {"in_proj", "out_proj", "c_fc", "c_proj"};
  options.lora.lora_rank = 2;
  options.lora.lora_alpha = 4;
  options.lora.gaussian = true;
  auto load = [&](std::uint64_t seed) {
    options.lora.init_seed = seed;
    return OpenClipVisionModel::load(options, ckpt_->files, *config, at::kCPU,
                                     std::make_shared<lora::VarMap>());
  };
  auto first = load(1);
  ASSERT_OK(first);
  Encoder enc(std::move(*first));
  auto exported = enc.export_adapter_tensors();
  ASSERT_OK(exported);
  ASSERT_EQ(exported->size(), 16u);
  EXPECT_EQ(exported->begin()->first.rfind("visual.resblocks.0.", 0), 0u);
  EXPECT_TRUE(exported->count("visual.resblocks.0.in_proj.lora_a"));
  EXPECT_TRUE(exported->count("visual.resblocks.1.c_proj.lora_b"));
  EXPECT_EQ(enc.trainable_vars().size(), 16u);

  auto second = load(2);
  ASSERT_OK(second);
  Encoder fresh(std::move(*second));
  ASSERT_OK(fresh.import_adapter_tensors(*exported));
  auto again = fresh.export_adapter_tensors();
  ASSERT_OK(again);
  for (const auto& [name, t] : *exported) {
    ASSERT_TRUE(again->count(name)) << name;
    EXPECT_TRUE(at::equal(t, again->at(name))) << name;
  }
  const at::Tensor pixels = ref("pixels").to(at::kFloat);
  auto adapted = enc.encode(ImageInput{pixels});
  auto b = fresh.encode(ImageInput{pixels});
  ASSERT_OK(adapted);
  ASSERT_OK(b);
  EXPECT_LT(max_diff(*adapted, *b), 1e-6);
}

}  // namespace
}  // namespace tavro::encoders
