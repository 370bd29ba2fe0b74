// File slots: the labels that identify a model's files on any host, the
// content digest over them, and the staleness check of a cached entry.

#include <gtest/gtest.h>

#include <thread>

#include "ai/model/file_slots.h"
#include "ai/model/safetensors.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ResolvedModel text_model(const tavro::testing::TempDir& dir) {
  dir.write("config.json", R"({"model_type":"bert"})");
  dir.write("model.safetensors", "weights");
  dir.write("tokenizer.json", "{}");
  ResolvedModel m;
  m.model_id = "acme/m";
  m.config_path = dir.path() / "config.json";
  m.config = json{{"model_type", "bert"}};
  m.weights = {dir.path() / "model.safetensors"};
  m.tokenizer = {TokenizerFile::Kind::TokenizerJson, dir.path() / "tokenizer.json"};
  return m;
}

std::vector<std::string> labels(const std::vector<FileSlot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) {
    for (const auto& c : s.candidates) out.push_back(c.label + (c.present ? "+" : ""));
  }
  return out;
}

void bump_mtime(const fs::path& p) {
  auto t = fs::last_write_time(p);
  fs::last_write_time(p, t + std::chrono::seconds(5));
}

TEST(FileSlots, EnumeratesSlotsWithLabelsRelativeToTheirAnchor) {
  tavro::testing::TempDir dir;
  auto m = text_model(dir);
  auto slots = snapshot_file_slots(m);
  ASSERT_OK(slots);
  ASSERT_EQ(slots->size(), 5u);
  EXPECT_EQ(labels(*slots),
            (std::vector<std::string>{
                "config.json+", "open_clip_config.json", "1_Pooling/config.json",
                "preprocessor_config.json", "tokenizer.json+", "bpe_simple_vocab_16e6.txt.gz",
                "model.safetensors+", "open_clip_model.safetensors", "model.gguf"}));
  EXPECT_TRUE((*slots)[2].absence_tolerated);
  EXPECT_FALSE((*slots)[4].absence_tolerated);

  // Shards get one required slot each; adapter files are labelled apart.
  m.weights = {dir.path() / "shard-1.safetensors", dir.path() / "shard-2.safetensors"};
  m.adapter_path = dir.path() / "adapter";
  dir.write("adapter/adapter_config.json", "{}");
  auto more = snapshot_file_slots(m);
  ASSERT_OK(more);
  ASSERT_EQ(more->size(), 9u);
  EXPECT_EQ((*more)[5].candidates[0].label, "shard-1.safetensors");
  EXPECT_EQ((*more)[7].candidates[0].label, "adapter/adapter_config.json");
  // adapter.safetensors is missing: both adapter files count as absent.
  EXPECT_FALSE((*more)[7].candidates[0].present);
  EXPECT_FALSE((*more)[8].candidates[0].present);

  // A weight file outside the model directory is refused.
  m.adapter_path.reset();
  m.weights = {"/elsewhere/model.safetensors"};
  auto outside = snapshot_file_slots(m);
  ASSERT_FALSE(outside);
  EXPECT_NE(
      outside.error().display().find("content-digest enumeration: /elsewhere/model.safetensors "
                                     "is not nested under its expected anchor directory"),
      std::string::npos);
}

TEST(FileSlots, DigestIgnoresWhereTheFilesLie) {
  tavro::testing::TempDir a;
  tavro::testing::TempDir b;
  auto da = content_digest("m", *snapshot_file_slots(text_model(a)));
  auto db = content_digest("m", *snapshot_file_slots(text_model(b)));
  ASSERT_OK(da);
  ASSERT_OK(db);
  EXPECT_EQ(*da, *db);
  EXPECT_EQ(da->size(), 64u);
  bump_mtime(a.path() / "model.safetensors");
  EXPECT_EQ(*content_digest("m", *snapshot_file_slots(text_model(a))), *da);
  auto slots_b = *snapshot_file_slots(text_model(b));
  b.write("model.safetensors", "weightz");
  EXPECT_NE(*content_digest("m", slots_b), *da);
  EXPECT_EQ(*content_digest("m", {}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FileSlots, StalenessCheck) {
  struct Case {
    std::string what;
    bool clap;
    std::function<void(const tavro::testing::TempDir&)> change;
    std::string expect;  // "unchanged", "changed" or a piece of the error
  };
  const std::vector<Case> cases = {
      {"nothing", false, [](const auto&) {}, "unchanged"},
      {"same length, new mtime", false,
       [](const auto& d) {
         d.write("model.safetensors", "WEIGHTS");
         bump_mtime(d.path() / "model.safetensors");
       },
       "changed"},
      {"preprocessor gone from a text model", false,
       [](const auto& d) { fs::remove(d.path() / "preprocessor_config.json"); }, "changed"},
      {"preprocessor gone from a CLAP model", true,
       [](const auto& d) { fs::remove(d.path() / "preprocessor_config.json"); },
       "staleness probe: PATH/preprocessor_config.json (fingerprinted as preprocessor_config.json "
       "at load time) is no longer readable"},
      {"weights gone", false, [](const auto& d) { fs::remove(d.path() / "model.safetensors"); },
       "(fingerprinted as model.safetensors at load time) is no longer readable"},
      {"weights replaced by gguf", false,
       [](const auto& d) {
         fs::remove(d.path() / "model.safetensors");
         d.write("model.gguf", "q");
       },
       "changed"},
      {"pooling file appears", false, [](const auto& d) { d.write("1_Pooling/config.json", "{}"); },
       "changed"},
  };
  for (const auto& c : cases) {
    tavro::testing::TempDir dir;
    auto m = text_model(dir);
    dir.write("preprocessor_config.json", "{}");
    m.preprocessor_config = json::object();
    if (c.clap) m.config = json{{"model_type", "clap_audio_model"}};
    auto slots = snapshot_file_slots(m);
    ASSERT_OK(slots) << c.what;
    auto fp = fingerprint_file_slots(m.model_id, *slots);
    ASSERT_OK(fp) << c.what;
    c.change(dir);
    auto r = diff_file_slots(*fp);
    if (c.expect == "unchanged" || c.expect == "changed") {
      ASSERT_OK(r) << c.what;
      EXPECT_EQ(*r, c.expect == "unchanged") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      std::string want = c.expect;
      if (auto at = want.find("PATH"); at != std::string::npos) {
        want.replace(at, 4, dir.path().string());
      }
      EXPECT_NE(r.error().display().find(want), std::string::npos)
          << c.what << ": " << r.error().display();
    }
  }
  EXPECT_EQ(*diff_file_slots({}), true);
}

TEST(FileSlots, WeightsDirectoryText) {
  ResolvedModel m;
  EXPECT_EQ(weights_directory_text(m), std::nullopt);
  m.weights = {"/models/a/model.safetensors"};
  EXPECT_EQ(weights_directory_text(m), "/models/a");
  m.weights = {"model.safetensors"};
  EXPECT_EQ(weights_directory_text(m), std::nullopt);
  m.weights = {std::string("/m/\xff/model.safetensors")};
  EXPECT_EQ(weights_directory_text(m), std::nullopt);
}

}  // namespace
}  // namespace tavro::model
