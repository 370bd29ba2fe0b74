#include "ai/pipeline/embedding_width.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/assert_ok.h"

namespace tavro::pipeline {
namespace {

TEST(EmbeddingWidth, AServedWidthIsTheFullOneOrANarrowerOneAskedFor) {
  struct Case {
    std::optional<std::uint64_t> requested;
    std::optional<std::uint64_t> served;  // none: refused
  };
  for (const auto& c :
       std::vector<Case>{{std::nullopt, 384}, {128, 128}, {384, 384}, {1, 1}, {0, {}}, {385, {}}}) {
    const std::string label = c.requested ? std::to_string(*c.requested) : "none";
    auto served = resolve_served_width("t", 384, c.requested);
    if (c.served) {
      ASSERT_OK(served);
      EXPECT_EQ(*served, *c.served) << label;
      continue;
    }
    ASSERT_FALSE(served.has_value()) << label;
    EXPECT_EQ(served.error().kind(), TavroError::Kind::Config) << label;
    EXPECT_EQ(served.error().display(), "Configuration error: cannot serve " + label +
                                            " dimensions of 't', whose embeddings are 384 wide")
        << label;
  }
}

TEST(EmbeddingWidth, ANarrowedVectorIsReNormalisedAndAZeroPrefixStaysZero) {
  std::vector<float> wide(384, 0.0f);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = 0.01f * static_cast<float>(i + 1);
  auto same = truncate_to_dimensions("m", wide, std::nullopt);
  ASSERT_OK(same);
  EXPECT_EQ(*same, wide);
  auto full = truncate_to_dimensions("m", wide, 384);
  ASSERT_OK(full);
  EXPECT_EQ(*full, wide);

  auto narrow = truncate_to_dimensions("m", wide, 128);
  ASSERT_OK(narrow);
  ASSERT_EQ(narrow->size(), 128u);
  double sum = 0;
  for (float v : *narrow) sum += static_cast<double>(v) * v;
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
  // The direction of the prefix is kept.
  EXPECT_NEAR((*narrow)[1] / (*narrow)[0], 2.0, 1e-5);

  std::vector<float> zero_prefix(384, 0.0f);
  zero_prefix[200] = 1.0f;
  auto zero = truncate_to_dimensions("m", zero_prefix, 128);
  ASSERT_OK(zero);
  EXPECT_EQ(*zero, std::vector<float>(128, 0.0f));

  for (std::uint64_t bad : {0u, 385u}) {
    auto refused = truncate_to_dimensions("m", wide, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_NE(refused.error().display().find(fmt::format(
                  "cannot serve {} dimensions of 'm', whose embeddings are 384 wide", bad)),
              std::string::npos)
        << refused.error().display();
  }
}

}  // namespace
}  // namespace tavro::pipeline
