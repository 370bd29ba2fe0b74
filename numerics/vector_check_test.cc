#include "numerics/vector_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavro::numerics {
namespace {

TEST(VectorCheckTest, FinitenessComesBeforeTheWidth) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto both = check_vector({1, nan, 3}, 2, "docs");
  ASSERT_FALSE(both);
  const auto* bad = std::get_if<VectorError::NonFinite>(&both.error().value);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->index, 1u);
  EXPECT_TRUE(std::isnan(bad->value));
  EXPECT_EQ(bad->label, "docs");

  auto width = check_dimension(LabelledVector{{1, 2, 3}, std::nullopt}, 4);
  ASSERT_FALSE(width);
  const auto* mismatch = std::get_if<VectorError::DimensionMismatch>(&width.error().value);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->expected, 4u);
  EXPECT_EQ(mismatch->actual, 3u);
}

TEST(VectorCheckTest, OnlyTheFirstNonFiniteComponentIsReported) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    std::optional<std::uint64_t> bad;
  } const cases[] = {
      {{}, std::nullopt},
      {{-0.0f, 1}, std::nullopt},
      {{-inf, inf}, 0u},
      {{1, 2, inf}, 2u},
  };
  for (const Case& c : cases) {
    auto r = check_finite(c.v, std::nullopt);
    EXPECT_EQ(!r, c.bad.has_value());
    if (r) {
      EXPECT_EQ(r->vector, c.v);
    } else {
      EXPECT_EQ(std::get<VectorError::NonFinite>(r.error().value).index, *c.bad);
    }
  }
}

}  // namespace
}  // namespace tavro::numerics
