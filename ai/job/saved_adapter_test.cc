#include "ai/job/saved_adapter.h"

#include <gtest/gtest.h>

#include "ai/job/fine_tune_serialize.h"
#include "ai/job/testing/golden_specs.h"

namespace tavro::job {
namespace {

AdapterConfig encoder_config() {
  AdapterConfig c;
  c.model_type = "bert";
  c.lora_rank = 8;
  c.lora_alpha = 16;
  c.use_rslora = false;
  c.target_modules = {"query", "value"};
  c.rank_pattern = {};
  return c;
}

TEST(SavedAdapter, EncoderAdaptersByteForByte) {
  EXPECT_EQ(saved_adapter_json(encoder_config()),
            "{\n"
            "  \"adapter_type\": \"encoder_adapters\",\n"
            "  \"model_type\": \"bert\",\n"
            "  \"lora_rank\": 8,\n"
            "  \"lora_alpha\": 16.0,\n"
            "  \"use_rslora\": false,\n"
            "  \"target_modules\": [\n"
            "    \"query\",\n"
            "    \"value\"\n"
            "  ],\n"
            "  \"layers_to_transform\": null,\n"
            "  \"rank_pattern\": {},\n"
            "  \"backbone_dtype\": \"f32\"\n"
            "}");
  AdapterConfig c = encoder_config();
  c.layers_to_transform = std::vector<std::uint64_t>{0, 11};
  c.rank_pattern = {{"attention", 4}};
  c.backbone_dtype = BackboneDtype::Bf16;
  c.tower = Tower::Vision;
  c.lora_alpha = 0.1;
  c.target_modules = {};
  EXPECT_EQ(saved_adapter_json(c),
            "{\n"
            "  \"adapter_type\": \"encoder_adapters\",\n"
            "  \"model_type\": \"bert\",\n"
            "  \"lora_rank\": 8,\n"
            "  \"lora_alpha\": 0.1,\n"
            "  \"use_rslora\": false,\n"
            "  \"target_modules\": [],\n"
            "  \"layers_to_transform\": [\n"
            "    0,\n"
            "    11\n"
            "  ],\n"
            "  \"rank_pattern\": {\n"
            "    \"attention\": 4\n"
            "  },\n"
            "  \"backbone_dtype\": \"bf16\",\n"
            "  \"tower\": \"vision\"\n"
            "}");
}

TEST(SavedAdapter, ProjectionHeadByteForByte) {
  ProjectionHeadConfig h{4, 8, true, {"head.0", "head.1"}, std::nullopt, std::nullopt};
  EXPECT_EQ(saved_adapter_json(h),
            "{\n"
            "  \"adapter_type\": \"projection_head\",\n"
            "  \"lora_rank\": 4,\n"
            "  \"lora_alpha\": 8.0,\n"
            "  \"use_rslora\": true,\n"
            "  \"head_layers\": [\n"
            "    \"head.0\",\n"
            "    \"head.1\"\n"
            "  ]\n"
            "}");
  h.head_layers = {};
  h.target_scaler = TargetScaler{2.5, 1e-6};
  h.regression_form = DistributionForm{DistributionForm::Kind::Quantile, {0.1, 0.5, 0.9}};
  EXPECT_EQ(saved_adapter_json(h),
            "{\n"
            "  \"adapter_type\": \"projection_head\",\n"
            "  \"lora_rank\": 4,\n"
            "  \"lora_alpha\": 8.0,\n"
            "  \"use_rslora\": true,\n"
            "  \"head_layers\": [],\n"
            "  \"target_scaler\": {\n"
            "    \"mean\": 2.5,\n"
            "    \"std\": 1e-6\n"
            "  },\n"
            "  \"regression_form\": {\n"
            "    \"quantile\": {\n"
            "      \"levels\": [\n"
            "        0.1,\n"
            "        0.5,\n"
            "        0.9\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  h.regression_form = DistributionForm{};
  h.target_scaler.reset();
  EXPECT_NE(saved_adapter_json(h).find("\"regression_form\": \"gaussian\"\n}"), std::string::npos);
}

TEST(SavedAdapter, BothVariantsRoundTrip) {
  AdapterConfig full = encoder_config();
  full.layers_to_transform = std::vector<std::uint64_t>{1};
  full.rank_pattern = {{"q", 2}, {"v", 3}};
  full.backbone_dtype = BackboneDtype::F16;
  full.tower = Tower::Audio;
  ProjectionHeadConfig head{4,
                            0.5,
                            false,
                            {"h"},
                            TargetScaler{-1, 2},
                            DistributionForm{DistributionForm::Kind::Quantile, {0.25}}};
  for (const SavedAdapter& a : {SavedAdapter{encoder_config()}, SavedAdapter{full},
                                SavedAdapter{head}, SavedAdapter{ProjectionHeadConfig{}}}) {
    auto back = read_saved_adapter(saved_adapter_json(a));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, a);
  }
}

TEST(SavedAdapter, ReaderRefusalsAndDefaults) {
  struct Case {
    std::string_view name;
    std::string_view document;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"not an object", "5", "expected internally tagged enum SavedAdapter"},
      {"no tag", R"({"model_type":"bert"})", "missing field `adapter_type`"},
      {"unknown tag", R"({"adapter_type":"EncoderAdapters"})",
       "unknown variant `EncoderAdapters`, expected `encoder_adapters` or `projection_head`"},
      {"encoder without use_rslora",
       R"({"adapter_type":"encoder_adapters","model_type":"b","lora_rank":1,"lora_alpha":1,"target_modules":[]})",
       "missing field `use_rslora`"},
      {"first missing in order", R"({"adapter_type":"encoder_adapters","use_rslora":true})",
       "missing field `model_type`"},
      {"two towers",
       R"({"adapter_type":"encoder_adapters","model_type":"b","lora_rank":1,"lora_alpha":1,"use_rslora":false,"target_modules":[],"tower":"text","tower":"text"})",
       "duplicate field `tower`"},
      {"image is not a tower",
       R"({"adapter_type":"encoder_adapters","model_type":"b","lora_rank":1,"lora_alpha":1,"use_rslora":false,"target_modules":[],"tower":"image"})",
       "unknown variant `image`, expected one of `text`, `vision`, `audio`"},
      {"head without use_rslora",
       R"({"adapter_type":"projection_head","lora_rank":1,"lora_alpha":2,"head_layers":[]})", ""},
      {"tag anywhere, unknown keys skipped",
       R"({"model_type":"b","lora_rank":1,"comment":"x","head_layers":["h"],"lora_alpha":1.5,"use_rslora":false,"target_modules":["q"],"layers_to_transform":null,"adapter_type":"encoder_adapters"})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_saved_adapter(c.document);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
  }
  auto defaults = read_saved_adapter(
      R"({"adapter_type":"encoder_adapters","model_type":"b","lora_rank":1,"lora_alpha":1,"use_rslora":true,"target_modules":[]})");
  ASSERT_TRUE(defaults.has_value());
  const auto& c = std::get<AdapterConfig>(*defaults);
  EXPECT_EQ(c.backbone_dtype, BackboneDtype::F32);
  EXPECT_FALSE(c.tower.has_value());
  EXPECT_FALSE(c.layers_to_transform.has_value());
  EXPECT_TRUE(c.rank_pattern.empty());
  auto head = read_saved_adapter(
      R"({"adapter_type":"projection_head","lora_rank":1,"lora_alpha":2,"head_layers":[]})");
  ASSERT_TRUE(head.has_value());
  EXPECT_FALSE(std::get<ProjectionHeadConfig>(*head).use_rslora);
}

TEST(SavedAdapter, TowerAndDistributionFormReaders) {
  struct Case {
    std::string_view json;
    std::string_view result;  // "text" ... or the refusal fragment
    bool distribution;
  };
  const Case cases[] = {
      {R"("text")", "text", false},
      {R"({"vision":null})", "vision", false},
      {R"({"audio":{}})", "audio", false},
      {R"("image")", "unknown variant `image`, expected one of `text`, `vision`, `audio`", false},
      {R"({"text":1,"audio":2})", "map with a single key", false},
      {R"(7)", "string or map", false},
      {R"({"text":5})", "unit", false},
      {R"("gaussian")", "gaussian", true},
      {R"({"gaussian":null})", "gaussian", true},
      {R"({"quantile":{"levels":[0.1,1],"other":true}})", "quantile 0.1 1", true},
      {R"({"quantile":[[0.5]]})", "quantile 0.5", true},
      {R"({"quantile":{"levels":[]}})", "quantile", true},
      {R"("quantile")", "struct variant", true},
      {R"({"quantile":{}})", "missing field `levels`", true},
      {R"({"quantile":{"levels":[1],"levels":[2]}})", "duplicate field `levels`", true},
      {R"({"quantile":[]})", "struct variant DistributionForm::Quantile with 1 element", true},
      {R"({"quantile":{"levels":["x"]}})", "expected f64", true},
      {R"({"normal":null})", "unknown variant `normal`, expected `gaussian` or `quantile`", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = store::json::parse(c.json);
    ASSERT_TRUE(value.has_value());
    std::string got;
    if (c.distribution) {
      auto d = read_distribution_form(*value);
      if (!d) {
        got = d.error().display();
      } else if (d->kind == DistributionForm::Kind::Gaussian) {
        got = "gaussian";
      } else {
        got = "quantile";
        for (double l : d->levels) got += " " + store::json_float_text(l).substr(0, 3);
        if (got == "quantile 0.1 1.0") got = "quantile 0.1 1";
      }
    } else {
      auto t = read_tower(*value);
      got = t ? std::string(kTowerNames[static_cast<std::size_t>(*t)]) : t.error().display();
    }
    EXPECT_NE(got.find(c.result), std::string::npos) << got;
  }
}

TEST(FineTuneConfigSerialize, MembersInDeclaredOrderUnderConfig) {
  FineTuneConfig c = testing::minimal_fine_tune_config();
  std::string text = json_document(store::JsonWriter::Layout::Compact, [&](JsonObjectBuilder& o) {
    o.serialize_field("kind", "fine_tune");
    serialize_fine_tune_config(c, o);
  });
  const char* order[] = {"lora_rank",
                         "lora_alpha",
                         "lora_dropout",
                         "learning_rate",
                         "epochs",
                         "batch_size",
                         "max_seq_length",
                         "embedding_loss",
                         "classification_loss",
                         "regression_loss",
                         "quantile_levels",
                         "gradient_accumulation_steps",
                         "validation_fraction",
                         "early_stopping_patience",
                         "warmup",
                         "lr_schedule",
                         "early_stopping_metric",
                         "target_modules",
                         "layers_to_transform",
                         "use_rslora",
                         "rank_pattern",
                         "init_lora_weights",
                         "backbone_dtype",
                         "weight_decay",
                         "max_grad_norm",
                         "cached",
                         "hard_negatives",
                         "matryoshka_dims",
                         "seed",
                         "keep_last_n_checkpoints"};
  ASSERT_TRUE(text.starts_with(R"({"kind":"fine_tune","config":{"lora_rank":)")) << text;
  std::size_t at = 0;
  for (const char* key : order) {
    std::size_t next = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(next, std::string::npos) << key << " in " << text;
    at = next;
  }
  EXPECT_NE(text.find(R"("embedding_loss":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("keep_last_n_checkpoints":null)"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}}"));
}

}  // namespace
}  // namespace tavro::job
