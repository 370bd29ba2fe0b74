#include "db/index/ann/scalar_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "numerics/cosine_distance.h"

namespace tavro::index {
namespace {

using config::StoragePrecision;

TEST(HalfConversionTest, EveryHalfRoundTripsAndTiesGoToEven) {
  for (std::uint32_t h = 0; h < 0x10000u; ++h) {
    const float f = half_to_float(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(half_to_float(float_to_half(f))));
      continue;
    }
    ASSERT_EQ(float_to_half(f), h) << std::hex << h;
  }
  struct Case {
    float in;
    float out;
  } const cases[] = {
      {1.0f + 1.0f / 2048, 1.0f},                // tie, even below
      {1.0f + 3.0f / 2048, 1.0f + 2.0f / 1024},  // tie, even above
      {1.0f + 1.0f / 2048 + 1e-7f, 1.0f + 1.0f / 1024},
      {65519.0f, 65504.0f},
      {5.9604645e-8f * 0.5f, 0.0f},  // half of the least subnormal: even
      {5.9604645e-8f * 0.75f, 5.9604645e-8f},
  };
  for (const Case& c : cases) EXPECT_EQ(half_to_float(float_to_half(c.in)), c.out) << c.in;
  EXPECT_TRUE(std::isinf(half_to_float(float_to_half(65520.0f))));
}

// The int8 distance is integer arithmetic: whatever kernel the processor
// gets, it equals the dot product of the stored codes exactly, at every
// width (the vector loops' tails included) and at the codes' extremes.
TEST(ScalarCodecTest, Int8DistancesAreTheExactDotOfTheCodes) {
  std::uint32_t state = 7;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(state >> 8) % 2001 - 1000) / 100.0f;
  };
  for (std::size_t width : {1u, 15u, 16u, 31u, 32u, 33u, 63u, 64u, 65u, 97u, 384u, 1000u}) {
    SCOPED_TRACE(width);
    ScalarCodec codec(StoragePrecision::Int8, width);
    for (int round = 0; round < 4; ++round) {
      std::vector<float> a(width), b(width);
      for (std::size_t i = 0; i < width; ++i) {
        a[i] = next();
        b[i] = next();
      }
      if (round == 1)  // every code at +127 or -127
        for (std::size_t i = 0; i < width; ++i) {
          a[i] = i % 3 ? 1.0f : -1.0f;
          b[i] = i % 2 ? -1.0f : 1.0f;
        }
      std::vector<char> ea(codec.data_size()), eb(codec.data_size());
      ASSERT_TRUE(codec.encode(a.data(), ea.data()));
      ASSERT_TRUE(codec.encode(b.data(), eb.data()));
      float na, nb;
      std::memcpy(&na, ea.data(), sizeof na);
      std::memcpy(&nb, eb.data(), sizeof nb);
      const auto* ca = reinterpret_cast<const std::int8_t*>(ea.data() + sizeof(float));
      const auto* cb = reinterpret_cast<const std::int8_t*>(eb.data() + sizeof(float));
      std::int32_t dot = 0;
      for (std::size_t i = 0; i < width; ++i) dot += static_cast<std::int32_t>(ca[i]) * cb[i];
      EXPECT_EQ(codec.distance()(ea.data(), eb.data(), codec.param()),
                numerics::cosine_from_parts(static_cast<float>(dot), na, nb))
          << "round " << round;
    }
  }
}

TEST(ScalarCodecTest, StoredDistancesFollowTheCosineDistance) {
  const std::vector<float> a = {0.5f, -1.25f, 3.0f, 0.125f, 2.0f, -0.75f, 1.0f, 0.0f, 0.3f};
  const std::vector<float> b = {1.5f, 0.25f, -2.0f, 0.5f, 1.0f, 0.75f, -1.0f, 2.0f, 0.1f};
  const std::vector<float> zero(9, 0.0f);
  std::vector<float> nan = a;
  nan[2] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    StoragePrecision precision;
    float tolerance;
  } const cases[] = {{StoragePrecision::F32, 1e-6f},
                     {StoragePrecision::F16, 2e-3f},
                     {StoragePrecision::Int8, 3e-2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(config::as_str(c.precision)));
    ScalarCodec codec(c.precision, a.size());
    std::vector<char> ea(codec.data_size()), eb(codec.data_size()), ez(codec.data_size()),
        en(codec.data_size());
    EXPECT_TRUE(codec.encode(a.data(), ea.data()));
    EXPECT_TRUE(codec.encode(b.data(), eb.data()));
    EXPECT_TRUE(codec.encode(zero.data(), ez.data()));
    EXPECT_FALSE(codec.encode(nan.data(), en.data()));
    const auto d = codec.distance();
    EXPECT_NEAR(d(ea.data(), eb.data(), codec.param()), numerics::cosine_distance(a, b),
                c.tolerance);
    EXPECT_NEAR(d(ea.data(), ea.data(), codec.param()), 0.0f, c.tolerance);
    // A zero vector, and a vector that is not finite, sit at distance 1
    // from everything inside the graph.
    EXPECT_EQ(d(ea.data(), ez.data(), codec.param()), 1.0f);
    EXPECT_EQ(d(en.data(), eb.data(), codec.param()), 1.0f);
  }
  ScalarCodec f32(StoragePrecision::F32, a.size());
  std::vector<char> stored(f32.data_size());
  f32.encode(a.data(), stored.data());
  EXPECT_EQ(f32.decode_f32(stored.data()), a);
}

TEST(ScalarCodecTest, HammingCountsDifferingBits) {
  ScalarCodec codec(StoragePrecision::Binary, 70);
  ASSERT_EQ(codec.data_size(), 9u);
  std::vector<std::uint8_t> x(9, 0), y(9, 0);
  x[0] = 0xff;
  y[0] = 0x0f;
  x[8] = 0x3f;
  std::vector<char> ex(9), ey(9);
  codec.encode_bits(x.data(), ex.data());
  codec.encode_bits(y.data(), ey.data());
  EXPECT_EQ(codec.distance()(ex.data(), ey.data(), codec.param()), 10.0f);
}

}  // namespace
}  // namespace tavro::index
