#include "kernels/half_float.h"

#include <bit>
#include <cmath>
#include <limits>

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <gtest/gtest.h>

namespace tavro::kernels {
namespace {

// The tensor library's own conversions round to nearest even too; they differ
// only in NaN payloads, which the references keep.
TEST(HalfFloat, NarrowingAgreesWithTheTensorLibraryOutsideNaN) {
  for (std::uint64_t b = 0; b <= 0xFFFFFFFFull; b += 4099) {
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(b));
    if (std::isnan(f)) continue;
    ASSERT_EQ(f32_to_f16(f), c10::Half(f).x) << std::hex << b;
    ASSERT_EQ(f32_to_bf16(f), c10::BFloat16(f).x) << std::hex << b;
  }
}

TEST(HalfFloat, WideningIsExactForEveryValue) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    auto bits = static_cast<std::uint16_t>(h);
    float wf = f16_to_f32(bits), wb = bf16_to_f32(bits);
    c10::Half ch(bits, c10::Half::from_bits());
    c10::BFloat16 cb(bits, c10::BFloat16::from_bits());
    if (std::isnan(static_cast<float>(ch))) {
      EXPECT_TRUE(std::isnan(wf));
      EXPECT_NE(std::bit_cast<std::uint32_t>(wf) & 0x00400000u, 0u) << "a NaN comes out quiet";
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(wf), std::bit_cast<std::uint32_t>(float(ch))) << h;
      EXPECT_EQ(f32_to_f16(wf), bits) << "round trip " << h;
    }
    if (!std::isnan(static_cast<float>(cb))) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(wb), std::bit_cast<std::uint32_t>(float(cb))) << h;
    }
  }
}

TEST(HalfFloat, EdgeValues) {
  struct Case {
    float in;
    std::uint16_t f16;
    std::uint16_t bf16;
  };
  const Case cases[] = {
      {65520.0f, 0x7C00, 0x4780},  // ties away to infinity in f16
      {65519.0f, 0x7BFF, 0x4780},
      {0x1p-25f, 0x0000, 0x3300},  // exactly half the smallest subnormal: to even (0)
      {0x1.000002p-25f, 0x0001, 0x3300},
      {-0.0f, 0x8000, 0x8000},
      {std::bit_cast<float>(0x7FA00001u), 0x7F00, 0x7FE0},  // signalling NaN: quiet, payload kept
      {std::bit_cast<float>(0xFFC12345u), 0xFE09, 0xFFC1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_to_f16(c.in), c.f16) << c.in;
    EXPECT_EQ(f32_to_bf16(c.in), c.bf16) << c.in;
  }
}

}  // namespace
}  // namespace tavro::kernels
