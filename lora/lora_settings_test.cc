#include "lora/lora_settings.h"

#include <gtest/gtest.h>

namespace tavro::lora {
namespace {

TEST(LoraSettings, TargetsAndRanks) {
  using Layers = std::optional<std::vector<std::uint64_t>>;
  struct Case {
    std::string_view path;
    std::optional<std::uint64_t> layer;
    std::vector<std::string> targets;
    Layers layers;
    bool target;
  };
  const Case cases[] = {
      {"attention.self.query", 0, {}, std::nullopt, false},
      {"attention.self.query", 0, {"query"}, std::nullopt, true},
      {"subquery", 0, {"query"}, std::nullopt, true},  // no "." boundary
      {"attention.self.key", 0, {"query"}, std::nullopt, false},
      {"anything", std::nullopt, {"all-linear"}, std::nullopt, true},
      {"c_fc", 0, {"all-linear"}, Layers{{0}}, true},
      {"c_fc", 1, {"all-linear"}, Layers{{0}}, false},
      {"c_fc", std::nullopt, {"all-linear"}, Layers{{0}}, false},
      {"c_fc", 0, {"all-linear"}, Layers{std::vector<std::uint64_t>{}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_target_module(c.path, c.layer, c.targets, c.layers), c.target) << c.path;
  }
  LoraSettings defaults = LoraSettings::defaults();
  EXPECT_FALSE(
      matches_target_module("query", 0, defaults.target_modules, defaults.layers_to_transform));

  const std::map<std::string, std::uint64_t> pattern = {{"attention", 4}};
  EXPECT_EQ(rank_for_module("attention.self.query", 8, pattern), 4u);
  EXPECT_EQ(rank_for_module("intermediate.dense", 8, pattern), 8u);
  EXPECT_EQ(rank_for_module("anything", 8, {{"", 2}}), 2u);
  // Several keys occur: the longest wins, equal lengths by byte order.
  EXPECT_EQ(rank_for_module("attention.self.query", 8, {{"", 2}, {"query", 3}, {"self", 5}}), 3u);
  EXPECT_EQ(rank_for_module("ab.cd", 8, {{"cd", 7}, {"ab", 6}}), 6u);
  EXPECT_EQ(rank_for_module("in_proj", 8, {{"proj", 4}}), 4u);
  EXPECT_EQ(rank_for_module("c_fc", 8, {{"proj", 4}}), 8u);

  LoraSettings s;
  s.lora_rank = 16;
  s.lora_alpha = 32;
  s.use_rslora = true;
  s.target_modules = {"query"};
  s.dropout = 0.1f;
  s.init_seed = 9;
  AdapterConfig c = adapter_config_from_settings("bert", s, BackboneDtype::Bf16);
  EXPECT_EQ(c.model_type, "bert");
  EXPECT_EQ(c.lora_rank, 16u);
  EXPECT_EQ(c.target_modules, s.target_modules);
  EXPECT_FALSE(c.tower.has_value());
  EXPECT_EQ(c.backbone_dtype, BackboneDtype::Bf16);
}

}  // namespace
}  // namespace tavro::lora
