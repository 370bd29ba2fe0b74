#include "ai/model/model_source.h"

#include <gtest/gtest.h>

#include "db/config/model_task.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

using Kind = ModelSource::Kind;

TEST(ModelSourceTest, ParseAndDisplay) {
  struct Case {
    std::string text;
    Kind kind;
    std::string payload;
    std::string display;
  };
  const Case cases[] = {
      {"hf://org/model", Kind::HuggingFace, "org/model", "org/model"},
      {"hf://", Kind::HuggingFace, "", ""},
      // One slash is no prefix: the whole text is the hub id.
      {"hf:/org/model", Kind::HuggingFace, "hf:/org/model", "hf:/org/model"},
      {"HF://org/model", Kind::HuggingFace, "HF://org/model", "HF://org/model"},
      {"org/model", Kind::HuggingFace, "org/model", "org/model"},
      {"", Kind::HuggingFace, "", ""},
      {"tavro:fine-tuned:abc", Kind::HuggingFace, "tavro:fine-tuned:abc", "tavro:fine-tuned:abc"},
      {"local:", Kind::Local, "", ""},
      {"local:models/m", Kind::Local, "models/m", "models/m"},
      {"Local:models/m", Kind::HuggingFace, "Local:models/m", "Local:models/m"},
      {"file:///srv/m", Kind::Local, "/srv/m", "/srv/m"},
      {"/srv/m", Kind::Local, "/srv/m", "/srv/m"},
      {"./m", Kind::Local, "./m", "./m"},
      {"../m", Kind::Local, "../m", "../m"},
      {".m", Kind::HuggingFace, ".m", ".m"},
      {"..", Kind::HuggingFace, "..", ".."},
      {"~/m", Kind::HuggingFace, "~/m", "~/m"},
      // A remote model is a declared name, never a URL to call.
      {"remote:e5", Kind::Remote, "e5", "remote:e5"},
      {"remote:", Kind::Remote, "", "remote:"},
  };
  for (const auto& c : cases) {
    auto s = ModelSource::parse(c.text);
    EXPECT_EQ(s.kind(), c.kind) << c.text << ": " << kind_name(s.kind());
    EXPECT_EQ(s.payload(), c.payload) << c.text;
    EXPECT_EQ(s.display(), c.display) << c.text;
  }
  // Two spellings of one model give one canonical text.
  EXPECT_EQ(ModelSource::parse("hf://org/m").display(), ModelSource::parse("org/m").display());
}

TEST(ModelSourceTest, ClassifyAsksTheFileSystemOnlyForAbsolutePaths) {
  testing::TempDir dir;
  std::string present = dir.path().string();
  std::string absent = (dir.path() / "absent").string();
  struct Case {
    std::string text;
    Kind kind;
    std::string payload;
  };
  const Case cases[] = {
      {present, Kind::Local, present},
      {absent, Kind::HuggingFace, absent},
      {"./" + present, Kind::HuggingFace, "./" + present},
      {"remote:e5", Kind::Remote, "e5"},
      {"local:" + present, Kind::HuggingFace, "local:" + present},
      {"hf://org/m", Kind::HuggingFace, "hf://org/m"},
  };
  for (const auto& c : cases) {
    auto s = ModelSource::classify(c.text);
    EXPECT_EQ(s.kind(), c.kind) << c.text;
    EXPECT_EQ(s.payload(), c.payload) << c.text;
  }
}

TEST(ModelTaskTest, ParseAndNameAreInverse) {
  using config::ModelTask;
  const std::pair<std::string, ModelTask> names[] = {
      {"text_embedding", ModelTask::TextEmbedding},
      {"image_embedding", ModelTask::ImageEmbedding},
      {"audio_embedding", ModelTask::AudioEmbedding},
      {"classification", ModelTask::Classification},
      {"ner", ModelTask::Ner},
      {"regression", ModelTask::Regression},
  };
  for (const auto& [name, task] : names) {
    EXPECT_EQ(config::parse_model_task(name), task) << name;
    EXPECT_EQ(config::as_str(task), name);
  }
  for (std::string bad : {"NER", "Text_Embedding", " ner", "ner ", "", "embedding"}) {
    auto r = config::parse_model_task(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "unknown model task '" + bad +
                             "'; expected one of: text_embedding, image_embedding, "
                             "audio_embedding, classification, ner, regression");
  }
}

}  // namespace
}  // namespace tavro::model
