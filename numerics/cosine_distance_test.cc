#include "numerics/cosine_distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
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

// The batch is the one-row distance to the bit, for widths around the lane
// width and batch sizes around a group of eight, with zero and non-finite
// rows among them.
TEST(CosineDistanceTest, ABatchGivesTheBitsOfOneRowAtATime) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 31u, 384u, 385u}) {
    for (std::size_t count : {1u, 2u, 7u, 8u, 9u, 17u}) {
      SCOPED_TRACE(::testing::Message() << "width " << n << " rows " << count);
      std::vector<float> query(n);
      for (float& x : query) x = normal(rng);
      std::vector<std::vector<float>> rows(count, std::vector<float>(n));
      for (auto& r : rows)
        for (float& x : r) x = normal(rng) * 1000.0f;
      if (n > 0 && count > 2) {
        std::fill(rows[1].begin(), rows[1].end(), 0.0f);
        rows[2][n - 1] = std::numeric_limits<float>::quiet_NaN();
      }
      std::vector<const float*> pointers;
      for (const auto& r : rows) pointers.push_back(r.data());
      std::vector<float> got(count);
      cosine_distances(query, pointers, got);
      for (std::size_t i = 0; i < count; ++i) {
        const float want = cosine_distance(query, rows[i]);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got[i])) << "row " << i << ": " << got[i];
          continue;
        }
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
            << "row " << i << ": " << got[i] << " vs " << want;
      }
    }
  }
}

}  // namespace
}  // namespace tavro::numerics
