// A checkpoint directory as the model store reads it: which files it
// picks, which family config.json names, what a hub listing offers, and the
// refusals of a directory that cannot be served.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/model/model_files.h"
#include "ai/model/safetensors.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_weights(const tavro::testing::TempDir& dir, const std::string& name) {
  std::vector<std::uint8_t> bytes(16, 0);
  std::vector<SafetensorsEntry> e{{"w", SafetensorsDtype::F32, {4}, bytes}};
  ASSERT_TRUE(write_safetensors(dir.path() / name, e).has_value());
}

std::string message_of(const TavroError& e) {
  const auto* m = e.as<TavroError::Model>();
  return m != nullptr ? m->message : e.display();
}

TEST(ModelFiles, DetectsTheEncoderFamily) {
  struct Case {
    json config;
    std::optional<EncoderFamily> family;
  };
  const std::vector<Case> cases = {
      {json::object(), EncoderFamily::Bert},
      {json{{"model_type", 7}}, EncoderFamily::Bert},
      {json::array(), EncoderFamily::Bert},
      {json{{"model_type", "roberta"}}, EncoderFamily::Bert},
      {json{{"model_type", "BERT"}}, std::nullopt},
      {json{{"model_type", "distilbert"}}, EncoderFamily::DistilBert},
      {json{{"model_type", "modernbert"}}, EncoderFamily::ModernBert},
      {json{{"model_type", "t5"}}, std::nullopt},
      {json{{"model_cfg", nullptr}}, EncoderFamily::OpenClip},
      {json{{"model_cfg", 1}, {"model_type", "clap_audio_model"}}, EncoderFamily::ClapAudio},
      {json{{"audio_config", {{"model_type", "clap_audio_model"}}}}, EncoderFamily::ClapAudio},
      {json{{"model_type", "bert"}, {"architectures", {1, "ClapModel"}}}, EncoderFamily::ClapAudio},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_architecture(c.config), c.family) << c.config;

  EXPECT_EQ(adapter_family_from_model_type(""), EncoderFamily::Bert);
  EXPECT_EQ(adapter_family_from_model_type("open_clip"), EncoderFamily::OpenClip);
  EXPECT_TRUE(family_has_tower(std::nullopt, std::nullopt));
  EXPECT_TRUE(family_has_tower(EncoderFamily::OpenClip, Tower::Text));
  EXPECT_FALSE(family_has_tower(EncoderFamily::Bert, Tower::Vision));
  EXPECT_FALSE(family_has_tower(EncoderFamily::ClapAudio, Tower::Text));
  EXPECT_FALSE(family_has_tower(std::nullopt, Tower::Audio));
}

TEST(ModelFiles, LayerCountAndDistilbertNames) {
  EXPECT_EQ(config_num_layers("bert", json{{"num_hidden_layers", 12.0}, {"num_layers", 6}}),
            std::nullopt);
  EXPECT_EQ(config_num_layers("bert", json{{"num_layers", 6}}), 6u);
  EXPECT_EQ(config_num_layers("bert", json{{"num_hidden_layers", -1}}), std::nullopt);
  EXPECT_EQ(config_num_layers("distilbert", json{{"n_layers", 6}}), 6u);

  auto c = normalize_encoder_config("distilbert", json{{"dim", 768}});
  EXPECT_EQ(c["hidden_size"], 768);
  EXPECT_EQ(c["type_vocab_size"], 2);
  EXPECT_EQ(c["layer_norm_eps"], 1e-12);
  EXPECT_EQ(normalize_encoder_config("distilbert",
                                     json{{"dim", 768}, {"hidden_size", 512}})["hidden_size"],
            512);
  EXPECT_EQ(normalize_encoder_config("DistilBERT", json{{"dim", 1}}), (json{{"dim", 1}}));
  EXPECT_EQ(normalize_encoder_config("distilbert", json::array()), json::array());
}

TEST(ModelFiles, ResolvesADirectory) {
  tavro::testing::TempDir dir;
  dir.write("config.json", R"({"model_type":"bert"})");
  dir.write("open_clip_config.json", R"({"model_cfg":{}})");
  write_weights(dir, "model.safetensors");
  dir.write("model.gguf", "not read");
  dir.write("tokenizer.json", "{}");
  dir.write("preprocessor_config.json", "{not json");
  dir.write("1_Pooling/config.json", R"({"pooling_mode_mean_tokens":true})");
  auto r =
      resolve_model_directory(dir.path(), ModelSource::local(dir.path().string()), ModelTask::Ner);
  ASSERT_OK(r);
  EXPECT_EQ(r->model_id, dir.path().string());
  EXPECT_EQ(r->config_path, dir.path() / "config.json");
  ASSERT_EQ(r->weights.size(), 1u);
  EXPECT_EQ(r->weights[0], dir.path() / "model.safetensors");
  EXPECT_FALSE(r->weights_are_gguf);
  EXPECT_EQ(r->tokenizer.kind, TokenizerFile::Kind::TokenizerJson);
  EXPECT_FALSE(r->preprocessor_config.has_value());
  ASSERT_TRUE(r->pooling_config.has_value());
  EXPECT_EQ(r->task, ModelTask::Ner);
  EXPECT_GT(r->residency_bytes, 16u);

  // The OpenCLIP pair, once complete, wins both roles.
  write_weights(dir, "open_clip_model.safetensors");
  EXPECT_EQ(locate_model_files(dir.path(), ModelFileRole::Config),
            dir.path() / "open_clip_config.json");
  EXPECT_EQ(locate_model_files(dir.path(), ModelFileRole::Weights),
            dir.path() / "open_clip_model.safetensors");
}

TEST(ModelFiles, RefusesDirectoriesThatCannotBeServed) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"no config",
       {{"model.safetensors", ""}},
       "Missing config.json or open_clip_config.json in model directory"},
      {"no weights",
       {{"config.json", "{}"}, {"readme.md", ""}},
       "No model weights found (need model.safetensors, open_clip_model.safetensors, or "
       "model.gguf)"},
      {"stray gguf",
       {{"config.json", "{}"}, {"model-q4_k.gguf", ""}, {"b.gguf", ""}},
       "Found GGUF file(s) b.gguf, model-q4_k.gguf but no 'model.gguf' — the canonical "
       "quantized-weights filename (mirrors model.safetensors); rename to 'model.gguf' to load it"},
      {"pooling not json",
       {{"config.json", "{}"}, {"model.safetensors", "@w"}, {"1_Pooling/config.json", "{"}},
       "1_Pooling/config.json is present but unparseable: "},
  };
  for (const auto& c : cases) {
    tavro::testing::TempDir dir;
    for (const auto& [name, text] : c.files) {
      if (text == "@w") {
        write_weights(dir, name);
      } else {
        dir.write(name, text);
      }
    }
    auto r =
        resolve_model_directory(dir.path(), ModelSource::parse("acme/x"), ModelTask::TextEmbedding);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(message_of(r.error()).find(c.expect), std::string::npos)
        << c.what << ": " << r.error().display();
    EXPECT_EQ(r.error().as<TavroError::Model>()->model_id, "acme/x") << c.what;
  }
  tavro::testing::TempDir dir;
  auto file = dir.write("plain", "x");
  auto r = resolve_model_directory(file, ModelSource::parse("m"), ModelTask::TextEmbedding);
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()),
            "Missing config.json or open_clip_config.json in model directory");
  auto gone = resolve_model_directory(dir.path() / "nope", ModelSource::parse("m"),
                                      ModelTask::TextEmbedding);
  ASSERT_FALSE(gone);
  EXPECT_EQ(message_of(gone.error()),
            "Model directory does not exist: " + (dir.path() / "nope").string());
  auto bad_json = dir.write("d/config.json", "{} {}");
  auto j = resolve_model_directory(bad_json.parent_path(), ModelSource::parse("m"),
                                   ModelTask::TextEmbedding);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().kind(), TavroError::Kind::Json);
}

TEST(ModelFiles, ClassifiesARepositoryListing) {
  using V = std::vector<std::string>;
  auto k = classify_repo_listing(V{"model.gguf", "a.safetensors", "b.safetensors"}, "model.gguf");
  ASSERT_TRUE(std::holds_alternative<RepoListingKind::Safetensors>(k.kind));
  EXPECT_EQ(std::get<RepoListingKind::Safetensors>(k.kind).names,
            (V{"a.safetensors", "b.safetensors"}));
  EXPECT_TRUE(std::holds_alternative<RepoListingKind::CanonicalGguf>(
      classify_repo_listing(V{"x.gguf", "model.gguf"}, "model.gguf").kind));
  auto stray = classify_repo_listing(V{"z.gguf", "README.md", "x.gguf"}, "model.gguf");
  ASSERT_TRUE(std::holds_alternative<RepoListingKind::StrayGguf>(stray.kind));
  EXPECT_EQ(std::get<RepoListingKind::StrayGguf>(stray.kind).names, (V{"x.gguf", "z.gguf"}));
  EXPECT_TRUE(std::holds_alternative<RepoListingKind::Empty>(
      classify_repo_listing(V{}, "model.gguf").kind));
  EXPECT_TRUE(std::holds_alternative<RepoListingKind::NoListing>(
      classify_repo_listing(std::nullopt, "model.gguf").kind));

  auto noted = note_failed_safetensors_downloads(model_error("acme/x", "boom"), V{"a", "b"});
  EXPECT_EQ(noted.display(),
            "Model error: acme/x: boom (repo listing named safetensors sibling(s) a, b but every "
            "download attempt failed)");
  auto other = note_failed_safetensors_downloads(TavroError::config("c"), V{"a"});
  EXPECT_EQ(other.display(), TavroError::config("c").display());
}

}  // namespace
}  // namespace tavro::model
