#include "kernels/ggml_blocks.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "kernels/testing/random_blocks.h"

namespace tavro::kernels {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_half(Bytes& b, std::size_t at, std::uint16_t h) {
  b[at] = static_cast<std::uint8_t>(h & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(h >> 8);
}

// f16 bit patterns of the scales the hand cases use.
constexpr std::uint16_t kHalfQuarter = 0x3400;   // 0.25
constexpr std::uint16_t kHalfHalf = 0x3800;      // 0.5
constexpr std::uint16_t kHalfOne = 0x3C00;       // 1
constexpr std::uint16_t kHalfMinusOne = 0xBC00;  // -1
constexpr std::uint16_t kHalfTwo = 0x4000;       // 2

float value_at(BlockFormat format, const Bytes& block, std::size_t index) {
  std::vector<float> out(block_layout(format).block_elements);
  EXPECT_TRUE(dequantize_blocks(format, block, out));
  return out[index];
}

// One block set by hand and values whose expected floats follow from the
// format's formula, worked out here.
struct HandCase {
  const char* what;
  BlockFormat format;
  std::function<void(Bytes&)> fill;
  std::vector<std::pair<std::size_t, float>> expected;
};

TEST(GgmlBlocks, HandComputedBlocks) {
  const std::vector<HandCase> cases = {
      {"Q4_0: (q - 8) d, low nibbles first",
       BlockFormat::Q4_0,
       [](Bytes& b) {
         put_half(b, 0, kHalfHalf);
         b[2] = 0xF0;  // value 0: q 0, value 16: q 15
         b[3] = 0x08;  // value 1: q 8, value 17: q 0
       },
       {{0, -4.0f}, {16, 3.5f}, {1, 0.0f}, {17, -4.0f}}},
      {"Q4_1: q d + m",
       BlockFormat::Q4_1,
       [](Bytes& b) {
         put_half(b, 0, kHalfHalf);
         put_half(b, 2, kHalfMinusOne);
         b[4] = 0xF0;
       },
       {{0, -1.0f}, {16, 6.5f}, {5, -1.0f}}},
      {"Q5_0: bit i of qh is value i's fifth bit",
       BlockFormat::Q5_0,
       [](Bytes& b) {
         put_half(b, 0, kHalfOne);
         b[2] = 0x01;   // value 0
         b[5] = 0x80;   // value 31
         b[6] = 0x03;   // value 0 low 3, value 16 low 0
         b[21] = 0xF0;  // value 15 low 0, value 31 low 15
       },
       {{0, 3.0f}, {16, -16.0f}, {31, 15.0f}, {15, -16.0f}}},
      {"Q5_1: q d + m with the fifth bit",
       BlockFormat::Q5_1,
       [](Bytes& b) {
         put_half(b, 0, kHalfTwo);
         put_half(b, 2, kHalfHalf);
         b[6] = 0x02;  // value 17: fifth bit
         b[9] = 0x10;  // value 1 low 0, value 17 low 1
       },
       {{1, 0.5f}, {17, 34.5f}}},
      {"Q8_0: signed q d",
       BlockFormat::Q8_0,
       [](Bytes& b) {
         put_half(b, 0, kHalfQuarter);
         b[2] = 0x80;   // -128
         b[3] = 0x7F;   // 127
         b[33] = 0xFD;  // -3
       },
       {{0, -32.0f}, {1, 31.75f}, {31, -0.75f}}},
      {"Q2K: d sc q - dmin m per 16 values",
       BlockFormat::Q2K,
       [](Bytes& b) {
         b[0] = 0x23;        // sub-block 0: scale 3, min 2
         b[15] = 0x0F;       // sub-block 15: scale 15, min 0
         b[16] = 0x0C;       // value 0: q 0; value 32 (shift 2): q 3
         b[16 + 63] = 0xC0;  // value 255: second half, shift 6, q 3
         put_half(b, 80, kHalfHalf);
         put_half(b, 82, kHalfOne);
       },
       {{0, -2.0f}, {32, 0.0f}, {255, 22.5f}}},
      {"Q3K: 6-bit scales minus 32, the high mask adds 4",
       BlockFormat::Q3K,
       [](Bytes& b) {
         b[0] = 0x01;   // hmask: value 0 has its high bit
         b[32] = 0x02;  // value 0: low bits 2
         // scale 0: low nibble 1 (byte 96), high pair 2 (byte 104 bits 0-1)
         // -> 33 - 32 = 1; scale 9: low nibble 0xF (byte 97 high), high pair
         // 3 (byte 105 bits 4-5) -> 63 - 32 = 31
         b[96] = 0x01;
         b[97] = 0xF0;
         b[104] = 0x02;
         b[105] = 0x30;
         put_half(b, 108, kHalfTwo);
       },
       // value 0: 2 * 1 * 2; value 16 (scale 1 = 0 - 32, q 0 - 4): 2 * -32 * -4;
       // value 144 is sub-block 9 (second half, shift 0), q 0 - 4.
       {{0, 4.0f}, {16, 256.0f}, {144, -248.0f}}},
      {"Q4K: 6-bit scales and mins, the upper four via the high bits",
       BlockFormat::Q4K,
       [](Bytes& b) {
         put_half(b, 0, kHalfOne);
         put_half(b, 2, kHalfHalf);
         b[4] = 0x42;        // scale 0 = 2, its top bits 1 feed scale 4
         b[8] = 0x03;        // min 0 = 3
         b[12] = 0x21;       // scale 4 low 1 -> 1 | (1 << 4) = 17; min 4 low 2
         b[16] = 0x7F;       // value 0: q 15; value 32: q 7
         b[16 + 64] = 0x05;  // value 128 (sub-block 4): q 5
       },
       // value 0: 1*2*15 - 0.5*3; value 32: scale 1 = 0, min 1 = 0;
       // value 128: 17*5 - 0.5*2.
       {{0, 28.5f}, {32, 0.0f}, {128, 84.0f}}},
      {"Q5K: Q4K scales, high bit per sub-block from qh",
       BlockFormat::Q5K,
       [](Bytes& b) {
         put_half(b, 0, kHalfOne);
         put_half(b, 2, kHalfOne);
         b[4] = 0x01;   // scale 0 = 1
         b[5] = 0x02;   // scale 1 = 2
         b[9] = 0x01;   // min 1 = 1
         b[16] = 0x03;  // qh[0]: values 0 and 32 have the high bit
         b[48] = 0x21;  // value 0: low 1; value 32: low 2
       },
       {{0, 17.0f}, {32, 35.0f}}},
      {"Q6K: signed scales, q - 32 from 4 + 2 bits",
       BlockFormat::Q6K,
       [](Bytes& b) {
         b[0] = 0x0F;    // value 0 low 15; value 64 low 0
         b[128] = 0x03;  // value 0 high 3 -> 63; value 64 high 0
         b[192] = 0xFD;  // scale 0 = -3
         b[196] = 0x02;  // scale 4 = 2
         put_half(b, 208, kHalfHalf);
       },
       {{0, -46.5f}, {64, -32.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes block(block_layout(c.format).block_bytes, 0);
    c.fill(block);
    for (auto [index, want] : c.expected) {
      EXPECT_EQ(value_at(c.format, block, index), want) << "value " << index;
    }
  }
}

// An independent dequantiser: each value found by its own index arithmetic
// rather than by walking the block in order.
float half(const Bytes& b, std::size_t at) {
  const std::uint16_t h = static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
  const std::uint32_t sign = (h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  if (exp == 0) return (sign ? -1.0f : 1.0f) * static_cast<float>(mant) * 0x1p-24f;
  return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (mant << 13));
}

int nibble(std::uint8_t byte, bool high) {
  return high ? byte >> 4 : byte & 0x0F;
}

void k4_scale_min(const Bytes& b, std::size_t base, std::size_t sub, int& sc, int& mn) {
  auto s = [&](std::size_t k) { return static_cast<int>(b[base + k]); };
  if (sub < 4) {
    sc = s(sub) & 63;
    mn = s(sub + 4) & 63;
  } else {
    sc = (s(sub + 4) & 0x0F) | ((s(sub - 4) >> 6) << 4);
    mn = (s(sub + 4) >> 4) | ((s(sub) >> 6) << 4);
  }
}

float reference_value(BlockFormat format, const Bytes& b, std::size_t i) {
  switch (format) {
    case BlockFormat::Q4_0:
      return static_cast<float>(nibble(b[2 + i % 16], i >= 16) - 8) * half(b, 0);
    case BlockFormat::Q4_1:
      return static_cast<float>(nibble(b[4 + i % 16], i >= 16)) * half(b, 0) + half(b, 2);
    case BlockFormat::Q5_0:
    case BlockFormat::Q5_1: {
      const bool with_min = format == BlockFormat::Q5_1;
      const std::size_t qh = with_min ? 4 : 2;
      const int bit = (b[qh + i / 8] >> (i % 8)) & 1;
      const int q = nibble(b[qh + 4 + i % 16], i >= 16) + 16 * bit;
      return with_min ? static_cast<float>(q) * half(b, 0) + half(b, 2)
                      : static_cast<float>(q - 16) * half(b, 0);
    }
    case BlockFormat::Q8_0:
      return static_cast<float>(static_cast<std::int8_t>(b[2 + i])) * half(b, 0);
    case BlockFormat::Q2K: {
      const std::size_t n = i / 128, r = i % 128, group = r / 32, second = (r % 32) / 16;
      const std::uint8_t sc = b[n * 8 + group * 2 + second];
      const int q = (b[16 + n * 32 + second * 16 + r % 16] >> (2 * group)) & 3;
      return half(b, 80) * static_cast<float>(sc & 0x0F) * static_cast<float>(q) -
             half(b, 82) * static_cast<float>(sc >> 4);
    }
    case BlockFormat::Q3K: {
      const std::size_t n = i / 128, r = i % 128, group = r / 32, second = (r % 32) / 16;
      const std::size_t pos = second * 16 + r % 16, sub = n * 8 + group * 2 + second;
      const std::uint32_t tail = static_cast<std::uint32_t>(b[104]) | (b[105] << 8) |
                                 (b[106] << 16) | (static_cast<std::uint32_t>(b[107]) << 24);
      const int low = nibble(b[96 + sub % 8], sub >= 8);
      const int top = static_cast<int>((tail >> (8 * (sub % 4) + 2 * (sub / 4))) & 3);
      const int scale = (low | (top << 4)) - 32;
      const int lowq = (b[32 + n * 32 + pos] >> (2 * group)) & 3;
      const bool has_high = (b[pos] >> (n * 4 + group)) & 1;
      return half(b, 108) * static_cast<float>(scale) *
             static_cast<float>(lowq - (has_high ? 0 : 4));
    }
    case BlockFormat::Q4K:
    case BlockFormat::Q5K: {
      const bool five = format == BlockFormat::Q5K;
      const std::size_t sub = i / 32;
      int sc = 0, mn = 0;
      k4_scale_min(b, 4, sub, sc, mn);
      const std::size_t qs = five ? 48 : 16;
      int q = nibble(b[qs + (i / 64) * 32 + i % 32], sub % 2 == 1);
      if (five) q += 16 * ((b[16 + i % 32] >> sub) & 1);
      return half(b, 0) * static_cast<float>(sc) * static_cast<float>(q) -
             half(b, 2) * static_cast<float>(mn);
    }
    case BlockFormat::Q6K: {
      const std::size_t n = i / 128, r = i % 128, quarter = r / 32, l = r % 32;
      const int low = nibble(b[n * 64 + l + (quarter % 2) * 32], quarter >= 2);
      const int high = (b[128 + n * 32 + l] >> (2 * quarter)) & 3;
      const auto scale = static_cast<std::int8_t>(b[192 + n * 8 + quarter * 2 + l / 16]);
      return half(b, 208) * static_cast<float>(scale) *
             static_cast<float>((low | (high << 4)) - 32);
    }
  }
  return 0;
}

TEST(GgmlBlocks, RandomBlocksMatchTheIndependentReference) {
  std::mt19937 rng(20261219);
  for (int f = 0; f <= static_cast<int>(BlockFormat::Q6K); ++f) {
    const auto format = static_cast<BlockFormat>(f);
    const auto& layout = block_layout(format);
    SCOPED_TRACE(std::string(layout.name));
    constexpr std::size_t kBlocks = 64;
    // Finite scales of both signs, subnormals included.
    const Bytes blocks = testing::random_blocks(format, kBlocks, rng, 0, 29);
    std::vector<float> out(kBlocks * layout.block_elements);
    ASSERT_TRUE(dequantize_blocks(format, blocks, out));
    for (std::size_t k = 0; k < kBlocks; ++k) {
      Bytes one(blocks.begin() + static_cast<std::ptrdiff_t>(k * layout.block_bytes),
                blocks.begin() + static_cast<std::ptrdiff_t>((k + 1) * layout.block_bytes));
      for (std::size_t i = 0; i < layout.block_elements; ++i) {
        const float want = reference_value(format, one, i);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k * layout.block_elements + i]),
                  std::bit_cast<std::uint32_t>(want))
            << "block " << k << " value " << i << ": " << out[k * layout.block_elements + i]
            << " want " << want;
      }
    }
  }
}

// The dot product straight from the blocks equals the dot of the
// dequantised row to rounding, for every format.
TEST(GgmlBlocks, DotOfBlocksMatchesTheDequantisedRow) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (int f = 0; f <= static_cast<int>(BlockFormat::Q6K); ++f) {
    const auto format = static_cast<BlockFormat>(f);
    const auto& layout = block_layout(format);
    SCOPED_TRACE(std::string(layout.name));
    const std::size_t blocks = 768 / layout.block_elements;
    const Bytes row = testing::random_blocks(format, blocks, rng, 10, 13);
    std::vector<float> x(768), dense(768);
    for (auto& v : x) v = normal(rng);
    ASSERT_TRUE(dequantize_blocks(format, row, dense));
    double want = 0, magnitude = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      want += static_cast<double>(dense[i]) * x[i];
      magnitude += std::abs(static_cast<double>(dense[i]) * x[i]);
    }
    EXPECT_NEAR(dot_blocks(format, row, x.data()), want, 1e-5 * magnitude + 1e-6);
  }
}

TEST(GgmlBlocks, RefusesPartialBlocksAndMismatchedOutput) {
  for (int f = 0; f <= static_cast<int>(BlockFormat::Q6K); ++f) {
    const auto format = static_cast<BlockFormat>(f);
    const auto& layout = block_layout(format);
    SCOPED_TRACE(std::string(layout.name));
    EXPECT_EQ(block_format_named(layout.name), format);
    Bytes two(2 * layout.block_bytes, 0);
    std::vector<float> out(2 * layout.block_elements, 7.0f);
    EXPECT_FALSE(dequantize_blocks(format, std::span(two).first(two.size() - 1), std::span(out)));
    EXPECT_FALSE(dequantize_blocks(format, two, std::span(out).first(out.size() - 1)));
    EXPECT_EQ(out[0], 7.0f);
  }
  EXPECT_FALSE(block_format_named("Q8K"));
}

}  // namespace
}  // namespace tavro::kernels
