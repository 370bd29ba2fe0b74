#include "numerics/cosine_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavro::numerics {
namespace {

TEST(CosineDistanceTest, DistancesOfKnownPairs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> a, b;
    float expected;  // NaN: the distance must be NaN
  } const cases[] = {
      {{1, 0}, {0, 1}, 1.0f},
      {{1, 2}, {2, 4}, 0.0f},
      {{1, 0}, {-1, 0}, 2.0f},
      // A zero vector on either side, and two empty vectors: exactly 1.
      {{0, 0}, {1, 1}, 1.0f},
      {{1, 1}, {0, 0}, 1.0f},
      {{}, {}, 1.0f},
      // Norms whose product falls below the epsilon count as zero.
      {{1e-4f, 0}, {1e-4f, 0}, 1.0f},
      // A non-finite component never yields a finite distance.
      {{nan, 1}, {1, 1}, nan},
      {{inf, 1}, {1, 1}, nan},
  };
  for (const Case& c : cases) {
    const float d = cosine_distance(c.a, c.b);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(d)) << d;
    } else {
      EXPECT_NEAR(d, c.expected, 1e-6f);
    }
  }
}

TEST(CosineDistanceTest, PartsAgreeWithTheWholeComputation) {
  const std::vector<float> a = {0.3f, -1.5f, 2.25f}, b = {1.0f, 0.5f, -0.75f};
  float dot = 0, aa = 0, bb = 0;
  for (int i = 0; i < 3; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  EXPECT_EQ(cosine_from_parts(dot, std::sqrt(aa), std::sqrt(bb)), cosine_distance(a, b));
}

}  // namespace
}  // namespace tavro::numerics
