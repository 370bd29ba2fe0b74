// Query encoding through the AI session over a checkpoint the test writes:
// the width served, the input form checked before any model loads, and
// the output check of a row without an embedding.

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "ai/inference/model_cache.h"
#include "ai/session/testing/ai_session_fixture.h"
#include "ai/session/testing/local_bert.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace tavro::ai::testing {
namespace {

class EncodeQueryTest : public AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    std::mt19937 rng(7);
    model_ = ai::testing::write_local_bert(dir_.path(), *config_, rng);
    ASSERT_NO_FATAL_FAILURE(open());
  }
  EncodeQueryParams text(std::string t, std::optional<std::uint32_t> dims = std::nullopt) const {
    return {model_.string(), EncodeQueryParams::Modality::Text,
            EncodeQueryParams::Text{std::move(t)}, dims};
  }
  std::filesystem::path model_;
};

TEST_P(EncodeQueryTest, ServesTheVectorAtTheAskedWidth) {
  auto full = local().encode_query(kA, text("the cat sat"));
  ASSERT_OK(full);
  ASSERT_EQ(full->size(), 64u);
  auto same = local().encode_query(kA, text("the cat sat", 64));
  ASSERT_OK(same);
  EXPECT_EQ(*same, *full);
  auto zero = local().encode_query(kA, text("the cat sat", 0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().display(),
            fmt::format("Configuration error: cannot serve 0 dimensions of '{}', whose embeddings "
                        "are 64 wide",
                        model_.string()));
}

TEST_P(EncodeQueryTest, TheInputFormIsCheckedBeforeAnyModelLoads) {
  EncodeQueryParams image{model_.string(), EncodeQueryParams::Modality::Image,
                          EncodeQueryParams::Text{"x"}, std::nullopt};
  auto r = local().encode_query(kA, image);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Inference error: encode_query: Image requires bytes input");
  EXPECT_EQ(ai_->model_cache()->loaded_count(), 0u);
  EncodeQueryParams audio{model_.string(), EncodeQueryParams::Modality::Audio,
                          EncodeQueryParams::Text{"x"}, std::nullopt};
  EXPECT_EQ(local().encode_query(kA, audio).error().display(),
            "Inference error: encode_query: Audio requires bytes input");
}

TEST_P(EncodeQueryTest, AnEmptyTextRunsAndIsRefusedByTheOutputCheck) {
  // The verb adds no refusal: the empty row reaches the model, which marks
  // it, and the output check reports that row's text.
  auto r = ai_->encode_query(model_.string(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Inference error: Empty or null text input");
  EXPECT_EQ(ai_->model_cache()->loaded_count(), 1u);
  // A failing run keeps its own text after the verb's prefix.
  auto missing = ai_->encode_query((model_.parent_path() / "none").string(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with("Model error: ")) << missing.error().display();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, EncodeQueryTest, ::testing::Values(Backend::Sqlite),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::ai::testing
