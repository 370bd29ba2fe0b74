#include "encoders/base_model_errors.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "db/store/manifest/json_read.h"
#include "encoders/bert.h"
#include "encoders/distilbert.h"
#include "encoders/testing/text_checkpoints.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

// Each text is built from the error its step really meets.
TEST(BaseModelLoadTexts, EveryStepNamesItsCause) {
  tavro::testing::TempDir dir("base-load");
  testing::BertShape shape;

  auto broken = dir.path() / "broken" / "config.json";
  std::filesystem::create_directories(broken.parent_path());
  std::ofstream(broken) << "{\"dim\": 64,\n \"n_layers\": }";
  std::ifstream in(broken);
  std::ostringstream text;
  text << in.rdbuf();
  auto json = store::json::parse(text.str());
  ASSERT_FALSE(json.has_value());
  const std::string json_error = json.error();
  EXPECT_NE(json_error.find("line 2"), std::string::npos) << json_error;

  auto bert = testing::write_bert_checkpoint(dir.path() / "bert", shape, "", 1);
  bert.tensors.erase("encoder.layer.0.output.dense.weight");
  ASSERT_OK(lora::write_adapter_tensors(bert.files[0], bert.tensors));
  auto bert_load = BertModel::load_dir(EncoderLoadOptions::text_defaults(), bert.dir, bert.files,
                                       at::kCPU, std::make_shared<lora::VarMap>());
  ASSERT_FALSE(bert_load.has_value());
  auto distil = testing::write_distilbert_checkpoint(dir.path() / "distil", shape, 1,
                                                     R"("activation": "relu")");
  auto distil_load =
      DistilBertModel::load_dir(EncoderLoadOptions::text_defaults(), distil.dir, distil.files,
                                at::kCPU, std::make_shared<lora::VarMap>());
  ASSERT_FALSE(distil_load.has_value());
  EncoderError config(EncoderError::Configuration{"missing field `width`"});

  const std::pair<TavroError, std::string> cases[] = {
      {base_config_missing(dir.path() / "empty"),
       "Cannot find config.json or open_clip_config.json for base model at " +
           (dir.path() / "empty").string()},
      {base_config_unparsable(broken, json_error),
       "Cannot parse " + broken.string() + ": " + json_error},
      {gguf_base_needs_layer_count(),
       "GGUF load requires num_hidden_layers (or num_layers) in config.json"},
      {clap_audio_config_failed(config),
       "Parse CLAP audio config: Configuration: missing field `width`"},
      {openclip_vision_config_failed(config),
       "Parse OpenCLIP vision config: Configuration: missing field `width`"},
      {openclip_vision_build_failed(config),
       "Build OpenCLIP vision encoder: Configuration: missing field `width`"},
      {openclip_text_build_failed(config),
       "Build OpenCLIP text encoder: Configuration: missing field `width`"},
      {bert_build_failed(bert_load.error()), "Build Bert encoder: " + bert_load.error().display()},
      {distilbert_config_unparsable(json_error), "Parse DistilBert config.json: " + json_error},
      {distilbert_build_failed(distil_load.error()),
       "Build DistilBert encoder: " + distil_load.error().display()},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_TRUE(error.is<TavroError::FineTune>()) << expected;
    EXPECT_EQ(error.display(), "Fine-tune error: " + expected);
  }
  EXPECT_NE(bert_load.error().display().find("encoder.layer.0.output.dense.weight"),
            std::string::npos);
  EXPECT_NE(distil_load.error().display().find("activation"), std::string::npos);
}

}  // namespace
}  // namespace tavro::encoders
