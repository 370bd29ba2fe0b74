#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/autograd.h>

#include <memory>
#include <random>

#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "kernels/quant_dot.h"
#include "kernels/testing/random_blocks.h"

namespace tavro::kernels {
namespace {

std::shared_ptr<const QuantizedWeight> random_weight(BlockFormat format, std::uint64_t out_f,
                                                     std::uint64_t in_f, unsigned seed) {
  std::mt19937 rng(seed);
  const auto& layout = block_layout(format);
  // Scales near 2^-4 keep the products in a range where f32 sums agree
  // closely whatever order they are taken in.
  auto blocks = testing::random_blocks(format, out_f * in_f / layout.block_elements, rng, 10, 12);
  auto w = make_quantized_weight(format, {out_f, in_f}, std::move(blocks));
  EXPECT_TRUE(w.has_value()) << w.error();
  return std::make_shared<const QuantizedWeight>(std::move(*w));
}

at::Tensor seeded(at::IntArrayRef dims, std::uint64_t seed) {
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  return at::randn(dims, gen, at::TensorOptions().dtype(at::kFloat));
}

// Both paths (a few rows stream the blocks, more go through dequantised
// panels) against the dense product of the dequantised weight, for every
// format, with leading dimensions kept.
TEST(QuantMatmul, MatchesTheDenseProductOfTheDequantisedWeight) {
  const std::vector<std::vector<std::int64_t>> batches = {{1, 512}, {2, 1, 512}, {5, 9, 512}};
  for (int f = 0; f <= static_cast<int>(BlockFormat::Q6K); ++f) {
    const auto format = static_cast<BlockFormat>(f);
    SCOPED_TRACE(std::string(block_layout(format).name));
    auto w = random_weight(format, 48, 512, 7 + f);
    auto dense = dequantize_weight(*w);
    ASSERT_TRUE(dense.has_value()) << dense.error().display();
    for (const auto& dims : batches) {
      at::Tensor x = seeded(dims, 11);
      auto y = quantized_matmul(x, *w);
      ASSERT_TRUE(y.has_value()) << y.error().display();
      at::Tensor want = at::matmul(x, dense->t());
      EXPECT_EQ(y->sizes(), want.sizes());
      // Sums taken in another order differ by rounding, in proportion to
      // the magnitudes summed.
      at::Tensor bound = at::matmul(x.abs(), dense->abs().t()) * 1e-5 + 1e-6;
      const bool int8_input = has_int8_dot(format) && x.numel() / 512 <= 2;
      if (int8_input) {
        // The input quantised to int8 per block: half a step (amax / 127)
        // per value, weighed by the weight's magnitude in the block.
        const std::int64_t block = format == BlockFormat::Q8_0 ? 32 : 256;
        at::Tensor amax = x.reshape({-1, 512 / block, block}).abs().amax(-1);
        at::Tensor wsum = dense->abs().reshape({48, 512 / block, block}).sum(-1);
        bound = bound + at::matmul(amax, wsum.t()).reshape(want.sizes()) / 254;
      }
      EXPECT_TRUE(((*y - want).abs() <= bound).all().item<bool>())
          << "rows " << x.numel() / 512 << " max diff " << (*y - want).abs().max().item<float>();
    }
  }
}

// A weight of a few hundred KiB streams on several threads, each over its
// own run of output rows, with row counts that fit no thread or cache-line
// boundary: every output is still its row's dot with its input row, taken
// alone, neither skipped nor written twice, for both inputs of two rows.
TEST(QuantMatmul, RowsSplitOverThreadsEachGetTheirOwnDot) {
  at::set_num_threads(4);
  struct Case {
    BlockFormat format;
    std::uint64_t out_f, in_f;
  };
  for (const auto& c : {Case{BlockFormat::Q8_0, 2001, 512}, Case{BlockFormat::Q4K, 5003, 256},
                        Case{BlockFormat::Q6K, 3001, 256}}) {
    SCOPED_TRACE(std::string(block_layout(c.format).name));
    auto w = random_weight(c.format, c.out_f, c.in_f, 21);
    at::Tensor x = seeded({2, static_cast<std::int64_t>(c.in_f)}, 4);
    auto y = quantized_matmul(x, *w);
    ASSERT_TRUE(y.has_value()) << y.error().display();
    const auto row_bytes = static_cast<std::size_t>(w->row_bytes());
    const auto got = y->accessor<float, 2>();
    std::size_t wrong = 0;
    for (std::int64_t r = 0; r < 2; ++r) {
      const float* xs = x[r].data_ptr<float>();
      auto q = quantize_input(c.format, std::span(xs, c.in_f));
      ASSERT_EQ(q.has_value(), has_int8_dot(c.format));
      for (std::uint64_t o = 0; o < c.out_f; ++o) {
        std::span<const std::uint8_t> row(w->blocks.data() + o * row_bytes, row_bytes);
        const float alone =
            q ? dot_quantized(best_dot_isa(), row, *q) : dot_blocks(c.format, row, xs);
        wrong += got[r][static_cast<std::int64_t>(o)] != alone;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(QuantMatmul, ForwardRefusals) {
  auto w = random_weight(BlockFormat::Q8_0, 8, 64, 3);
  auto rank3 = make_quantized_weight(BlockFormat::Q8_0, {2, 4, 64},
                                     std::vector<std::uint8_t>(2 * 4 * 2 * 34));
  ASSERT_TRUE(rank3.has_value());
  // Built by hand, past the checks of make_quantized_weight.
  const QuantizedWeight short_blocks{BlockFormat::Q8_0, {8, 64}, std::vector<std::uint8_t>(34)};
  struct Case {
    const char* what;
    at::Tensor x;
    const QuantizedWeight* weight;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"in_features differ", seeded({3, 32}, 1), w.get(),
       "quant_matmul_grad: x's last dim must equal the weight's in_features (64); x shape [3, "
       "32]"},
      {"not f32", seeded({3, 64}, 1).to(at::kBFloat16), w.get(),
       "quant_matmul_grad: unsupported dtype bf16"},
      {"rank-3 weight", seeded({3, 64}, 1), &*rank3,
       "quant_matmul_grad: weight must be rank 2 [out_features, in_features], got [2, 4, 64]"},
      {"fewer bytes than the shape", seeded({3, 64}, 1), &short_blocks,
       "quant_matmul_grad: a Q8_0 weight of shape [8, 64] does not hold 34 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto y = quantized_matmul(c.x, *c.weight);
    ASSERT_FALSE(y.has_value());
    EXPECT_EQ(y.error().display(), c.text);
  }
  auto dense = dequantize_weight(short_blocks);
  ASSERT_FALSE(dense.has_value());
  EXPECT_EQ(dense.error().display(), cases.back().text);
}

// The backward: grad_res W in f32, in the dtype and leading shape of
// grad_res, reached through autograd and on its own.
TEST(QuantMatmulGrad, InputGradientThroughTheFrozenWeight) {
  auto w = random_weight(BlockFormat::Q4K, 16, 256, 5);
  at::Tensor dense = *dequantize_weight(*w);

  at::Tensor x = seeded({2, 7, 256}, 2).requires_grad_(true);
  auto y = apply_quant_matmul_grad(x, QuantMatmulGrad{w});
  ASSERT_TRUE(y.has_value()) << y.error().display();
  EXPECT_EQ(y->sizes(), (std::vector<std::int64_t>{2, 7, 16}));
  at::Tensor g = seeded({2, 7, 16}, 3);
  y->backward(g);
  ASSERT_TRUE(x.grad().defined());
  EXPECT_TRUE(
      testing::same_bits(x.grad(), at::mm(g.reshape({14, 16}), dense).reshape({2, 7, 256})));

  // bf16 in, multiplied in f32, converted back.
  at::Tensor gb = g.to(at::kBFloat16);
  auto dx = quant_matmul_input_grad(*w, gb);
  ASSERT_TRUE(dx.has_value()) << dx.error().display();
  EXPECT_EQ(dx->scalar_type(), at::kBFloat16);
  EXPECT_TRUE(testing::same_bits(
      *dx,
      at::mm(gb.to(at::kFloat).reshape({14, 16}), dense).reshape({2, 7, 256}).to(at::kBFloat16)));
}

TEST(QuantMatmulGrad, BackwardRefusesMisshapenGradients) {
  auto w = random_weight(BlockFormat::Q8_0, 16, 64, 9);
  struct Case {
    at::Tensor grad_res;
    std::string text;
  };
  const std::vector<Case> cases = {
      {at::ones({}), "quant_matmul_grad: grad_res must have rank >= 1, got shape []"},
      {at::ones({2, 7, 15}),
       "quant_matmul_grad: grad_res's last dim (15) must equal W's out_features (16); grad_res "
       "shape [2, 7, 15], W shape [16, 64]"},
  };
  for (const auto& c : cases) {
    auto dx = quant_matmul_input_grad(*w, c.grad_res);
    ASSERT_FALSE(dx.has_value());
    EXPECT_EQ(dx.error().display(), c.text);
  }
}

// The graph node holds the weight: dropping every other handle before the
// backward leaves it alive until the node goes.
TEST(QuantMatmulGrad, TheGraphKeepsTheWeightAlive) {
  auto w = random_weight(BlockFormat::Q6K, 8, 256, 4);
  at::Tensor dense = *dequantize_weight(*w);
  std::weak_ptr<const QuantizedWeight> seen = w;
  at::Tensor x = seeded({3, 256}, 6).requires_grad_(true);
  auto y = apply_quant_matmul_grad(x, QuantMatmulGrad{w});
  ASSERT_TRUE(y.has_value());
  w.reset();
  EXPECT_FALSE(seen.expired());
  y->sum().backward();
  EXPECT_TRUE(testing::same_bits(x.grad(), at::mm(at::ones({3, 8}), dense)));
  *y = at::Tensor();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace tavro::kernels
