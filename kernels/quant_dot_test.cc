#include "kernels/quant_dot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/testing/random_blocks.h"

namespace tavro::kernels {
namespace {

std::vector<DotIsa> available_isas() {
  std::vector<DotIsa> out;
  for (auto isa : {DotIsa::Scalar, DotIsa::Avx2, DotIsa::AvxVnni})
    if (isa <= best_dot_isa()) out.push_back(isa);
  return out;
}

std::vector<float> dequantized(BlockFormat format, const std::vector<std::uint8_t>& row,
                               std::size_t n) {
  std::vector<float> out(n);
  EXPECT_TRUE(dequantize_blocks(format, row, out));
  return out;
}

// The tolerance the header states: half an input step per value, weighed by
// the weight's magnitude, summed over the input blocks; plus f32 rounding of
// sums of this size.
double stated_bound(const std::vector<float>& w, const std::vector<float>& x, std::size_t block) {
  double bound = 0, magnitude = 0;
  for (std::size_t b = 0; b < x.size(); b += block) {
    double amax = 0, wsum = 0;
    for (std::size_t i = b; i < b + block; ++i) {
      amax = std::max(amax, std::fabs(static_cast<double>(x[i])));
      wsum += std::fabs(static_cast<double>(w[i]));
      magnitude += std::fabs(static_cast<double>(w[i]) * x[i]);
    }
    bound += wsum * amax / 254;
  }
  return bound + 1e-5 * magnitude + 1e-6;
}

// Every instruction set this processor has, for both formats, against the
// f32 (here: exact) dot of the dequantised row with the unquantised input,
// over inputs of ordinary spread, of wide dynamic range within a block, and
// with all-zero blocks (whose step is zero).
TEST(QuantDot, EveryInstructionSetAgreesWithTheF32DotWithinTheStatedBound) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  struct Input {
    const char* what;
    std::function<float(std::size_t)> value;
  };
  const std::vector<Input> inputs = {
      {"normal", [&](std::size_t) { return normal(rng); }},
      {"wide range",
       [&](std::size_t i) { return normal(rng) * std::ldexp(1.0f, static_cast<int>(i % 17) - 8); }},
      {"zero blocks", [&](std::size_t i) { return (i / 256) % 2 ? 0.0f : normal(rng); }},
  };
  std::printf("best instruction set: %s\n", std::string(dot_isa_name(best_dot_isa())).c_str());
  for (auto format : {BlockFormat::Q8_0, BlockFormat::Q4K}) {
    const auto& layout = block_layout(format);
    const std::size_t n = 1024;
    for (const auto& input : inputs) {
      SCOPED_TRACE(std::string(layout.name) + " " + input.what);
      for (int trial = 0; trial < 20; ++trial) {
        auto row = testing::random_blocks(format, n / layout.block_elements, rng, 10, 14);
        auto w = dequantized(format, row, n);
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = input.value(i);
        double exact = 0;
        for (std::size_t i = 0; i < n; ++i) exact += static_cast<double>(w[i]) * x[i];
        auto q = quantize_input(format, x);
        ASSERT_TRUE(q.has_value());
        const double bound = stated_bound(w, x, q->block_elements);
        for (auto isa : available_isas()) {
          const float got = dot_quantized(isa, row, *q);
          EXPECT_LE(std::fabs(got - exact), bound)
              << dot_isa_name(isa) << " trial " << trial << ": " << got << " vs " << exact;
        }
      }
    }
  }
}

// The integer sums are exact, so the instruction sets differ only in the
// order of the f32 sums of the scaled blocks.
TEST(QuantDot, InstructionSetsAgreeWithEachOther) {
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  for (auto format : {BlockFormat::Q8_0, BlockFormat::Q4K}) {
    SCOPED_TRACE(std::string(block_layout(format).name));
    const std::size_t n = 4096;
    // Extreme quants (-128 in Q8_0, 15 in Q4K with the largest scales)
    // appear throughout random bytes.
    auto row = testing::random_blocks(format, n / block_layout(format).block_elements, rng, 10, 14);
    std::vector<float> x(n);
    for (auto& v : x) v = normal(rng);
    auto q = quantize_input(format, x);
    ASSERT_TRUE(q.has_value());
    const float scalar = dot_quantized(DotIsa::Scalar, row, *q);
    double magnitude = 0;
    auto w = dequantized(format, row, n);
    for (std::size_t i = 0; i < n; ++i) magnitude += std::fabs(static_cast<double>(w[i]) * x[i]);
    for (auto isa : available_isas()) {
      EXPECT_NEAR(dot_quantized(isa, row, *q), scalar, 1e-5 * magnitude) << dot_isa_name(isa);
    }
  }
}

// Rows taken together (four at a time, then one by one) give each row what
// it gets alone, whatever the count's remainder, and stay next to the scalar
// products; a mixed-up row offset or a skipped remainder row shows here.
TEST(QuantDot, RowsTakenTogetherMatchEachRowAlone) {
  std::mt19937 rng(13);
  std::normal_distribution<float> normal;
  for (auto format : {BlockFormat::Q8_0, BlockFormat::Q4K}) {
    const auto& layout = block_layout(format);
    const std::size_t n = 768, blocks = n / layout.block_elements;
    const std::size_t row_bytes = blocks * layout.block_bytes;
    std::vector<float> x(n);
    for (auto& v : x) v = normal(rng);
    auto q = quantize_input(format, x);
    ASSERT_TRUE(q.has_value());
    for (std::size_t count : {1, 3, 4, 5, 8, 11}) {
      SCOPED_TRACE(std::string(layout.name) + " rows " + std::to_string(count));
      auto rows = testing::random_blocks(format, blocks * count, rng, 10, 14);
      for (auto isa : available_isas()) {
        std::vector<float> got(count, std::numeric_limits<float>::quiet_NaN());
        dot_quantized_rows(isa, rows, *q, got);
        for (std::size_t r = 0; r < count; ++r) {
          const std::span<const std::uint8_t> row(rows.data() + r * row_bytes, row_bytes);
          EXPECT_EQ(got[r], dot_quantized(isa, row, *q)) << dot_isa_name(isa) << " row " << r;
          auto w = dequantized(format, {row.begin(), row.end()}, n);
          double magnitude = 0;
          for (std::size_t i = 0; i < n; ++i) magnitude += std::fabs(double{w[i]} * x[i]);
          EXPECT_NEAR(got[r], dot_quantized(DotIsa::Scalar, row, *q), 1e-5 * magnitude)
              << dot_isa_name(isa) << " row " << r;
        }
      }
    }
  }
}

TEST(QuantDot, InputsItCannotTake) {
  const std::vector<float> x(64, 1.0f);
  EXPECT_FALSE(quantize_input(BlockFormat::Q6K, x).has_value());
  EXPECT_FALSE(quantize_input(BlockFormat::Q4K, x).has_value());  // not a whole block of 256
  EXPECT_FALSE(quantize_input(BlockFormat::Q8_0, std::span(x).first(40)).has_value());
  // A non-finite input value spoils its block's products, as in f32.
  std::mt19937 rng(2);
  auto row = testing::random_blocks(BlockFormat::Q8_0, 2, rng, 10, 14);
  std::vector<float> bad(64, 0.5f);
  bad[40] = std::numeric_limits<float>::infinity();
  auto q = quantize_input(BlockFormat::Q8_0, bad);
  ASSERT_TRUE(q.has_value());
  for (auto isa : available_isas()) EXPECT_TRUE(std::isnan(dot_quantized(isa, row, *q)));
}

}  // namespace
}  // namespace tavro::kernels
