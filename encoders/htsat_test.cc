#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoders/encoder.h"
#include "encoders/htsat_audio.h"
#include "encoders/testing/htsat_checkpoint.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "lora/var_store.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

using nlohmann::json;

// The tiny checkpoint's audio configuration.
json audio_json() {
  return json::parse(R"({"depths": [2, 2], "num_attention_heads": [2, 4], "window_size": 4,
      "spec_size": 64, "patch_size": 4, "patch_stride": [4, 4], "num_mel_bins": 16,
      "patch_embeds_hidden_size": 32, "hidden_size": 64, "mlp_ratio": 4.0, "projection_dim": 32,
      "projection_hidden_act": "relu", "hidden_act": "gelu", "layer_norm_eps": 1e-5,
      "enable_fusion": true, "patch_embed_input_channels": 1})");
}

// The sixteen required fields in their positional order.
json positional_json() {
  json out = json::array();
  for (const char* key : {"depths", "num_attention_heads", "window_size", "spec_size", "patch_size",
                          "patch_stride", "num_mel_bins", "patch_embeds_hidden_size", "hidden_size",
                          "mlp_ratio", "projection_dim", "projection_hidden_act", "hidden_act",
                          "layer_norm_eps", "enable_fusion", "patch_embed_input_channels"}) {
    out.push_back(audio_json()[key]);
  }
  return out;
}

store::json::Value value_of(const json& j) {
  auto v = store::json::parse(j.dump());
  EXPECT_TRUE(v.has_value()) << j.dump();
  return v ? std::move(*v) : store::json::Value{};
}

EncoderResult<HtsatAudioConfig> read(const json& j) {
  return HtsatAudioConfig::from_config(value_of(j));
}

std::string error_text(const auto& result) {
  return result.has_value() ? std::string("<ok>") : result.error().display();
}

double max_diff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

TEST(HtsatConfig, ReadsObjectArrayAndBareForms) {
  auto nested = read({{"model_type", "clap"}, {"audio_config", audio_json()}});
  ASSERT_OK(nested);
  EXPECT_EQ(nested->depths, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(nested->patch_stride, (std::array<std::uint64_t, 2>{4, 4}));
  EXPECT_EQ(nested->aff_block_r, 4u);
  EXPECT_TRUE(nested->enable_patch_layer_norm && nested->flatten_patch_embeds && nested->qkv_bias);
  EXPECT_EQ(nested->freq_ratio(), 4u);
  EXPECT_EQ(nested->spec_width(), 256u);
  EXPECT_EQ(nested->mlp_width(97), 388u);

  json bare = audio_json();
  bare["model_type"] = "clap_audio_model";
  bare["mlp_ratio"] = 4;
  auto top = read(bare);
  ASSERT_OK(top);
  EXPECT_EQ(top->mlp_ratio, 4.0);
  EXPECT_EQ(top->hidden_act, "gelu");

  json positional = positional_json();
  auto sixteen = read(positional);
  ASSERT_OK(sixteen);
  EXPECT_EQ(sixteen->num_mel_bins, 16u);
  EXPECT_EQ(sixteen->aff_block_r, 4u);
  positional.push_back(8);
  positional.push_back(false);
  auto eighteen = read(positional);
  ASSERT_OK(eighteen);
  EXPECT_EQ(eighteen->aff_block_r, 8u);
  EXPECT_FALSE(eighteen->enable_patch_layer_norm);
  EXPECT_TRUE(eighteen->qkv_bias);
}

TEST(HtsatConfig, ReadingRefusalsCarryTheJsonReadersText) {
  auto with = [](const char* key, json value) {
    json j = audio_json();
    if (value.is_null()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
    return j;
  };
  json both_missing = audio_json();
  both_missing.erase("depths");
  both_missing.erase("spec_size");
  json short_array = positional_json();
  short_array.erase(15);
  json long_array = positional_json();
  for (json extra : {json(4), json(true), json(true), json(true), json(true)}) {
    long_array.push_back(extra);
  }
  const std::pair<json, std::string> cases[] = {
      {{{"audio_config", "x"}, {"depths", {2}}},
       "Configuration: invalid ClapAudioConfig: invalid type: string \"x\", expected struct "
       "HtsatAudioConfig"},
      {42,
       "Configuration: invalid ClapAudioConfig: invalid type: integer `42`, expected struct "
       "HtsatAudioConfig"},
      {both_missing, "Configuration: invalid ClapAudioConfig: missing field `depths`"},
      {with("hidden_act", nullptr),
       "Configuration: invalid ClapAudioConfig: missing field `hidden_act`"},
      {with("patch_stride", 4),
       "Configuration: invalid ClapAudioConfig: invalid type: integer `4`, expected an array of "
       "length 2"},
      {with("patch_stride", {4, 4, 4}),
       "Configuration: invalid ClapAudioConfig: invalid length 3, expected an array of length 2"},
      {with("window_size", 8.0),
       "Configuration: invalid ClapAudioConfig: invalid type: floating point `8.0`, expected u64"},
      {with("depths", {2, -1}),
       "Configuration: invalid ClapAudioConfig: invalid value: integer `-1`, expected u64"},
      {with("qkv_bias", "no"),
       "Configuration: invalid ClapAudioConfig: invalid type: string \"no\", expected a boolean"},
      {short_array,
       "Configuration: invalid ClapAudioConfig: invalid length 15, expected struct "
       "HtsatAudioConfig with 20 "
       "elements"},
      {long_array,
       "Configuration: invalid ClapAudioConfig: invalid length 21, expected fewer elements in "
       "array"},
  };
  for (const auto& [doc, text] : cases) {
    auto got = read(doc);
    EXPECT_EQ(error_text(got), text) << doc.dump();
  }
}

class HtsatTower : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavro::testing::TempDir("htsat");
    ckpt_ = new testing::HtsatCheckpoint(testing::write_htsat_checkpoint(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ckpt_;
    delete dir_;
  }
  static HtsatAudioConfig config() {
    auto c = HtsatAudioConfig::from_config(ckpt_->config);
    EXPECT_TRUE(c.has_value());
    return c.value_or(HtsatAudioConfig{});
  }
  static lora::ParamBuilder source() {
    auto s = open_checkpoint_source(ckpt_->files, model::ComputeDtype::F32, at::kCPU);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  static EncoderResult<HtsatAudioModel> plain(const HtsatAudioConfig& c) {
    return HtsatAudioModel::create(source(), c);
  }
  static EncoderResult<HtsatAudioModel> adapted(EncoderLoadOptions options) {
    return HtsatAudioModel::load(options, ckpt_->files, config(), at::kCPU,
                                 std::make_shared<lora::VarMap>());
  }
  static at::Tensor ref(const std::string& name) { return ckpt_->reference.at(name); }
  static at::Tensor features() { return ref("features").to(at::kFloat); }

  static tavro::testing::TempDir* dir_;
  static testing::HtsatCheckpoint* ckpt_;
};
tavro::testing::TempDir* HtsatTower::dir_ = nullptr;
testing::HtsatCheckpoint* HtsatTower::ckpt_ = nullptr;

// Every refusal comes before a weight is read, so each is checked against
// the real checkpoint: a later, weight-reading step would fail differently.
TEST_F(HtsatTower, RefusalsInOrderBeforeAnyWeight) {
  struct Case {
    std::function<void(HtsatAudioConfig&)> change;
    std::string text;
  };
  const Case cases[] = {
      {[](auto& c) {
         c.hidden_act = "relu";
         c.qkv_bias = false;
       },
       "HtsatAudioConfig.hidden_act = \"relu\" is unsupported: SwinBlock's MLP is compiled to "
       "gelu-erf only (HF ClapAudioConfig's only shipped value is \"gelu\") — refusing rather "
       "than silently computing gelu-erf under a different declared activation"},
      {[](auto& c) { c.hidden_act = "ge\"lu"; }, "HtsatAudioConfig.hidden_act = \"ge\\\"lu\" is"},
      {[](auto& c) { c.enable_fusion = false; },
       "HtsatAudioConfig.enable_fusion = false is unsupported: HtsatPatchEmbed's forward is "
       "compiled to always build and apply the AFF fusion blend — refusing rather than silently "
       "computing the fused patch embedding under a checkpoint that declares fusion disabled"},
      {[](auto& c) { c.enable_patch_layer_norm = false; },
       "HtsatAudioConfig.enable_patch_layer_norm = false is unsupported: HtsatPatchEmbed's "
       "forward is compiled to always apply its trailing LayerNorm — refusing rather than "
       "silently normalizing patch embeddings under a checkpoint that declares the norm "
       "disabled"},
      {[](auto& c) { c.flatten_patch_embeds = false; },
       "HtsatAudioConfig.flatten_patch_embeds = false is unsupported: HtsatPatchEmbed's forward "
       "is compiled to always flatten the patch grid to [B, num_patches, C] — refusing rather "
       "than silently flattening patch embeddings under a checkpoint that declares flattening "
       "disabled"},
      {[](auto& c) {
         c.qkv_bias = false;
         c.window_size = 1024;
       },
       "HtsatAudioConfig.qkv_bias = false is unsupported: SwinSelfAttention's query/key/value "
       "linears are compiled to always carry a bias term — refusing rather than silently "
       "building bias-carrying linears under a checkpoint that declares qkv_bias disabled"},
      {[](auto& c) { c.window_size = 1024; },
       "HtsatAudioConfig.window_size = 1024 is above the largest supported window 32"},
      {[](auto& c) { c.spec_size = 1025; },
       "HtsatAudioConfig.spec_size = 1025 is above the largest supported spec_size 1024"},
      {[](auto& c) {
         c.spec_size = 1024;
         c.patch_size = 1;
         c.patch_stride = {1, 1};
       },
       "HtsatAudioConfig: a 1024x1024 patch grid with window_size 4 and 2 heads needs 33554432 "
       "shifted-window bias entries, above the largest supported 16777216"},
      {[](auto& c) { c.num_mel_bins = 0; }, "HtsatAudioConfig.num_mel_bins = 0 is unsupported"},
      {[](auto& c) { c.aff_block_r = 0; }, "HtsatAudioConfig.aff_block_r = 0 is unsupported"},
      {[](auto& c) { c.patch_size = 0; }, "HtsatAudioConfig.patch_size = 0 is unsupported"},
      {[](auto& c) {
         c.patch_stride = {4, 0};
       },
       "HtsatAudioConfig.patch_stride[1] = 0 is unsupported"},
      {[](auto& c) { c.window_size = 0; }, "HtsatAudioConfig.window_size = 0 is unsupported"},
      {[](auto& c) { c.depths = {}; }, "HtsatAudioConfig.depths = [] is unsupported"},
      {[](auto& c) { c.num_attention_heads = {2}; },
       "HtsatAudioConfig.num_attention_heads has 1 entries for the 2 stages of depths"},
      {[](auto& c) {
         c.num_attention_heads = {2, 0};
       },
       "HtsatAudioConfig.num_attention_heads[1] = 0 is unsupported"},
      {[](auto& c) { c.spec_size = 8; },
       "HtsatAudioConfig.spec_size = 8 is below num_mel_bins = 16"},
      {[](auto& c) {
         c.patch_stride = {2, 4};
       },
       "HtsatAudioConfig.patch_stride[0] = 2 differs from patch_size = 4"},
      {[](auto& c) {
         c.depths = {2, 2, 2, 2};
         c.num_attention_heads = {2, 4, 8, 16};
       },
       "HtsatAudioConfig gives a final frequency grid of 2 rows, below the frequency ratio 4"},
  };
  for (const auto& c : cases) {
    HtsatAudioConfig changed = config();
    c.change(changed);
    auto built = plain(changed);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_TRUE(built.error().is<EncoderError::Configuration>()) << built.error().display();
    EXPECT_NE(built.error().display().find(c.text), std::string::npos) << built.error().display();
  }
  // The tower's tensors lie under "audio_model.audio_encoder" of the scope
  // it is given; a scope holding none fails at the first tensor read.
  auto misplaced = HtsatAudioModel::create(source().push("audio_encoder"), config());
  EXPECT_EQ(error_text(misplaced),
            "Tensor: tensor `audio_encoder.audio_model.audio_encoder.batch_norm.running_mean` not "
            "found in the weight files");
}

TEST(HtsatParts, TimeResizeStretchesShrinksAndKeepsTheFirstFrame) {
  const at::Tensor z = at::randn({2, 3, 1001, 5});
  auto stretched = TimeResize(1024, at::kCPU).apply(z);
  ASSERT_OK(stretched);
  EXPECT_EQ(stretched->sizes(), (std::vector<std::int64_t>{2, 3, 1024, 5}));
  EXPECT_TRUE(at::equal(stretched->select(2, 0), z.select(2, 0)));
  auto same = TimeResize(1001, at::kCPU).apply(z);
  ASSERT_OK(same);
  EXPECT_TRUE(same->is_same(z));
  auto shrunk = TimeResize(1024, at::kCPU).apply(at::randn({1, 1, 2048, 2}));
  ASSERT_OK(shrunk);
  EXPECT_EQ(shrunk->size(2), 1024);
  // Every row's weights sum to one: a constant stays constant.
  auto flat = TimeResize(7, at::kCPU).apply(at::full({1, 1, 19, 3}, 2.5));
  ASSERT_OK(flat);
  EXPECT_LT(max_diff(*flat, at::full({1, 1, 7, 3}, 2.5)), 1e-6);
  // One output row takes frame 0 alone: the outer taps weigh A(1) = A(2) = 0.
  at::Tensor one = TimeResize::weights(1, 5);
  EXPECT_TRUE(at::equal(one, at::tensor({1.0f, 0.0f, 0.0f, 0.0f, 0.0f}).view({1, 5})));
  auto empty = TimeResize(4, at::kCPU).apply(at::zeros({1, 1, 0, 3}));
  EXPECT_EQ(error_text(empty),
            "Configuration: TimeResize: the input has no time frames to resize to 4 frames");
}

TEST(HtsatParts, WindowHelpers) {
  auto quadrant = merge_quadrant(at::arange(16, at::kFloat).view({1, 2, 2, 2, 2, 1}), 1, 0);
  ASSERT_OK(quadrant);
  EXPECT_EQ(quadrant->sizes(), (std::vector<std::int64_t>{1, 2, 2, 1}));
  EXPECT_TRUE(at::equal(quadrant->flatten(), at::tensor({4.0f, 6.0f, 12.0f, 14.0f})));
  EXPECT_FALSE(merge_quadrant(at::zeros({2, 2, 2, 2, 2}), 0, 0).has_value());

  const at::Tensor index = relative_position_index(2, at::kCPU);
  EXPECT_EQ(index.scalar_type(), at::kLong);
  EXPECT_TRUE(
      at::equal(index, at::tensor({4, 3, 1, 0, 5, 4, 2, 1, 7, 6, 4, 3, 8, 7, 5, 4}, at::kLong)));

  // A 4 x 4 grid, window 2, shift 1: regions 0 1 | 1 2 on the top rows, 3 4 |
  // 4 5 and 6 7 | 7 8 below, so the top-left window is one region, the
  // top-right pairs its columns, and the bottom-right is four regions.
  const at::Tensor mask = shifted_window_mask(4, 4, 2, 1, at::kCPU, at::kFloat);
  EXPECT_EQ(mask.sizes(), (std::vector<std::int64_t>{4, 4, 4}));
  const float m = -100.0f;
  EXPECT_TRUE(at::equal(mask[0], at::zeros({4, 4})));
  EXPECT_TRUE(at::equal(
      mask[1], at::tensor({0.0f, m, 0.0f, m, m, 0.0f, m, 0.0f, 0.0f, m, 0.0f, m, m, 0.0f, m, 0.0f})
                   .view({4, 4})));
  EXPECT_TRUE(at::equal(mask[3], (1 - at::eye(4)) * m));
  EXPECT_EQ(shifted_window_mask(4, 4, 2, 1, at::kCPU, at::kHalf).scalar_type(), at::kHalf);
}

TEST_F(HtsatTower, ResizeWeightsMatchTheReferenceExactly) {
  EXPECT_TRUE(at::equal(TimeResize::weights(256, 101), ref("resize_101_256").to(at::kFloat)));
}

TEST_F(HtsatTower, PatchEmbedFusesOnlyTheLongerClips) {
  auto embed = HtsatPatchEmbed::create(
      source().push("audio_model").push("audio_encoder").push("patch_embed"), config());
  ASSERT_OK(embed);
  auto tiles = embed->tile_nonoverlapping(at::randn({3, 1, 256, 256}));
  ASSERT_OK(tiles);
  EXPECT_EQ(tiles->sizes(), (std::vector<std::int64_t>{3, 32, 64, 21}));
  const at::Tensor z = at::randn({2, 1, 20, 50});
  auto small = embed->tile_nonoverlapping(z);
  ASSERT_OK(small);
  auto source_weights = testing::read_f64_tensors(ckpt_->files[0]);
  const std::string mel = "audio_model.audio_encoder.patch_embed.mel_conv2d.";
  const at::Tensor conv = at::conv2d(z.to(at::kDouble), source_weights.at(mel + "weight"),
                                     source_weights.at(mel + "bias"), {4, 12});
  EXPECT_LT(max_diff(*small, conv), 1e-5);
  EXPECT_EQ(error_text(embed->tile_nonoverlapping(at::zeros({3, 1, 3, 24}))),
            "Configuration: tile_nonoverlapping: input spatial dims (3, 24) are smaller than the "
            "tile kernel (4, 12); at least one output tile dimension would be zero (oh=0, ow=2)");

  EXPECT_EQ(error_text(embed->forward(at::zeros({1, 4, 64, 32}), {true})),
            "Configuration: HTSAT patch embed expected [1, _, 64, 64], got height=64 width=32");
  EXPECT_EQ(error_text(embed->forward(at::zeros({2, 4, 64, 64}), {true, false, true})),
            "Configuration: HTSAT patch embed: is_longer has 3 flags for a batch of 2");
  EXPECT_FALSE(embed->forward(at::zeros({1, 3, 64, 64}), {true}).has_value());

  const at::Tensor image = at::randn({2, 4, 64, 64});
  at::Tensor local, fused;
  auto both = embed->forward(image, {true, false}, &local, &fused);
  ASSERT_OK(both);
  EXPECT_EQ(both->sizes(), (std::vector<std::int64_t>{2, 256, 32}));
  EXPECT_EQ(local.sizes(), (std::vector<std::int64_t>{6, 32, 16, 5}));
  EXPECT_EQ(fused.sizes(), (std::vector<std::int64_t>{2, 32, 16, 16}));
  auto second = embed->forward(image.narrow(0, 1, 1), {false});
  ASSERT_OK(second);
  EXPECT_LT(max_diff(both->narrow(0, 1, 1), *second), 1e-6);
  auto first_plain = embed->forward(image.narrow(0, 0, 1), {false});
  ASSERT_OK(first_plain);
  EXPECT_GT(max_diff(both->narrow(0, 0, 1), *first_plain), 1e-3);
  // Unflagged clips keep the plain global projection, normed.
  const std::string pe = "audio_model.audio_encoder.patch_embed.";
  const at::Tensor global =
      at::conv2d(image.narrow(1, 0, 1).to(at::kDouble), source_weights.at(pe + "proj.weight"),
                 source_weights.at(pe + "proj.bias"), {4, 4})
          .flatten(2)
          .transpose(1, 2);
  const at::Tensor normed = at::layer_norm(global, {32}, source_weights.at(pe + "norm.weight"),
                                           source_weights.at(pe + "norm.bias"), 1e-5);
  auto unflagged = embed->forward(image, {false, false});
  ASSERT_OK(unflagged);
  EXPECT_LT(max_diff(*unflagged, normed), 1e-5);
}

TEST_F(HtsatTower, EmbeddingsMatchTheReference) {
  auto tower = plain(config());
  ASSERT_OK(tower);
  EXPECT_EQ(tower->encoder().stages().size(), 2u);
  for (const auto& stage : tower->encoder().stages()) {
    ASSERT_EQ(stage.blocks.size(), 2u);
    EXPECT_FALSE(stage.blocks[0].shift_mask.has_value());
    EXPECT_EQ(stage.blocks[1].shift, 2);
    ASSERT_TRUE(stage.blocks[1].shift_mask.has_value());
  }
  auto patches = tower->encoder().embed_patches(features(), {true, false});
  ASSERT_OK(patches);
  EXPECT_EQ(patches->frames, 64);
  EXPECT_LT(max_diff(patches->tokens, ref("tokens")), 1e-5);

  auto got = tower->embed(features(), {true, false});
  ASSERT_OK(got);
  EXPECT_EQ(got->sizes(), (std::vector<std::int64_t>{2, 32}));
  EXPECT_LT(max_diff(*got, ref("embed")), 1e-5);
  auto second = tower->embed(features().narrow(0, 1, 1), {false});
  ASSERT_OK(second);
  EXPECT_LT(max_diff(*second, got->narrow(0, 1, 1)), 1e-6);
  auto exact = tower->embed(ref("features_exact").to(at::kFloat), {true});
  ASSERT_OK(exact);
  EXPECT_LT(max_diff(*exact, ref("embed_exact")), 1e-5);
  const at::Tensor twice = features().narrow(0, 0, 1).repeat({2, 1, 1, 1});
  auto same = tower->embed(twice, {true, true});
  ASSERT_OK(same);
  EXPECT_LT(max_diff((*same)[0], (*same)[1]), 1e-6);
  EXPECT_LT(max_diff(same->norm(2, -1), at::ones({2})), 1e-6);

  HtsatAudioConfig gelu = config();
  gelu.projection_hidden_act = "gelu";
  auto gelu_tower = plain(gelu);
  ASSERT_OK(gelu_tower);
  auto gelu_got = gelu_tower->embed(features(), {true, false});
  ASSERT_OK(gelu_got);
  EXPECT_LT(max_diff(*gelu_got, ref("embed_gelu")), 1e-5);

  for (const char* act : {"silu", "GELU"}) {
    HtsatAudioConfig other = config();
    other.projection_hidden_act = act;
    auto loaded = plain(other);
    ASSERT_OK(loaded);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(error_text(loaded->embed(features(), {true, false})),
                fmt::format("Configuration: unsupported projection activation '{}'", act));
    }
  }
  // Features whose mel axis is not the tower's fail in the batch norm.
  auto wrong = tower->embed(at::zeros({1, 4, 101, 15}), {true});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<EncoderError::Tensor>());
}

TEST_F(HtsatTower, AdapterSlotsFollowTheWalkOrder) {
  auto base = plain(config());
  ASSERT_OK(base);
  const auto slots = base->adapted_slots();
  ASSERT_EQ(slots.size(), 27u);
  EXPECT_EQ(slots[0].name, "layers.0.blocks.0.query");
  EXPECT_EQ(slots[11].name, "layers.0.blocks.1.output_dense");
  EXPECT_EQ(slots[12].name, "layers.0.downsample.reduction");
  EXPECT_EQ(slots[13].name, "layers.1.blocks.0.query");
  EXPECT_EQ(slots[25].name, "audio_projection.linear1");
  EXPECT_EQ(slots[26].name, "audio_projection.linear2");
  for (const auto& s : slots) EXPECT_EQ(s.linear->lora(), nullptr) << s.name;
  EXPECT_TRUE(base->trainable_tensors().empty());
  EXPECT_TRUE(base->named_adapter_tensors()->empty());
  EXPECT_OK(base->import_adapter_tensors({}));
  base->set_training(false);

  auto options = EncoderLoadOptions::text_defaults();
  options.lora.target_modules = {"all-linear"};
  options.lora.layers_to_transform = std::vector<std::uint64_t>{1};
  options.lora.lora_rank = 2;
  options.lora.lora_alpha = 4;
  auto stage_one = adapted(options);
  ASSERT_OK(stage_one);
  std::vector<std::string> adapted_names;
  for (const auto& s : stage_one->adapted_slots()) {
    if (s.linear->lora()) adapted_names.push_back(s.name);
  }
  ASSERT_EQ(adapted_names.size(), 12u);
  for (const auto& name : adapted_names) EXPECT_EQ(name.rfind("layers.1.blocks.", 0), 0u) << name;

  options.lora.target_modules = {"query", "value"};
  options.lora.layers_to_transform.reset();
  options.lora.gaussian = true;
  auto load = [&](std::uint64_t seed) {
    options.lora.init_seed = seed;
    return adapted(options);
  };
  auto first = load(1);
  ASSERT_OK(first);
  Encoder enc(std::move(*first));
  EXPECT_EQ(enc.trainable_vars().size(), 16u);
  auto exported = enc.export_adapter_tensors();
  ASSERT_OK(exported);
  EXPECT_EQ(exported->size(), 16u);
  EXPECT_TRUE(exported->count("layers.0.blocks.0.query.lora_a"));
  EXPECT_TRUE(exported->count("layers.1.blocks.1.value.lora_b"));

  auto second = load(2);
  ASSERT_OK(second);
  Encoder fresh(std::move(*second));
  auto before = fresh.encode(AudioInput{features(), {true, false}});
  ASSERT_OK(before);
  ASSERT_OK(fresh.import_adapter_tensors(*exported));
  auto again = fresh.export_adapter_tensors();
  ASSERT_OK(again);
  for (const auto& [name, t] : *exported) EXPECT_TRUE(at::equal(t, again->at(name))) << name;
  auto a = enc.encode(AudioInput{features(), {true, false}});
  auto b = fresh.encode(AudioInput{features(), {true, false}});
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_LT(max_diff(*a, *b), 1e-6);
  EXPECT_GT(max_diff(*before, *b), 1e-6);

  // A map with a misshaped adapter for stage 1's last value fails there,
  // after the earlier slots were set.
  auto third = load(3);
  ASSERT_OK(third);
  Encoder partial(std::move(*third));
  lora::TensorMap missing = *exported;
  missing["layers.1.blocks.1.value.lora_a"] = at::zeros({1, 1});
  auto failed = partial.import_adapter_tensors(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<EncoderError::Lora>());
  auto half = partial.export_adapter_tensors();
  ASSERT_OK(half);
  EXPECT_TRUE(at::equal(half->at("layers.1.blocks.1.query.lora_a"),
                        exported->at("layers.1.blocks.1.query.lora_a")));
}

TEST_F(HtsatTower, EncoderAnswersForTheAudioTower) {
  auto tower = plain(config());
  ASSERT_OK(tower);
  Encoder enc(std::move(*tower));
  EXPECT_EQ(enc.modality(), Modality::Audio);
  EXPECT_EQ(*enc.num_mel_bins(), 16u);
  EXPECT_EQ(error_text(enc.encode(TextInput{at::zeros({1, 4}), at::ones({1, 4})})),
            "Configuration: encoder modality mismatch: this encoder consumes audio input, but a "
            "text batch was supplied");
  EXPECT_EQ(error_text(enc.max_seq_length()),
            "Configuration: max_seq_length is a token-sequence property and this encoder "
            "consumes audio input; it has no sequence capacity");
  EXPECT_EQ(error_text(enc.image_size()),
            "Configuration: image_size is a preprocessing property of image encoders and this "
            "encoder consumes audio input");
  auto probe = enc.probe_input(at::kCPU);
  ASSERT_OK(probe);
  const auto& audio = std::get<AudioInput>(*probe);
  EXPECT_EQ(audio.input_features.sizes(), (std::vector<std::int64_t>{1, 4, 4, 16}));
  EXPECT_EQ(audio.input_features.scalar_type(), at::kFloat);
  EXPECT_EQ(audio.input_features.abs().sum().item<double>(), 0.0);
  EXPECT_EQ(audio.is_longer, std::vector<bool>{true});
  ASSERT_OK(enc.encode(*probe));
  auto got = enc.encode(AudioInput{features(), {true, false}});
  ASSERT_OK(got);
  EXPECT_LT(max_diff(*got, ref("embed")), 1e-5);
  enc.set_training(true);
  auto trained = enc.encode(AudioInput{features(), {true, false}});
  ASSERT_OK(trained);
  EXPECT_TRUE(at::equal(*got, *trained));
}

}  // namespace
}  // namespace tavro::encoders
