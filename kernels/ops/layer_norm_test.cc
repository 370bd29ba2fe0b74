#include <cmath>
#include <optional>

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <gtest/gtest.h>
#include <torch/csrc/autograd/autograd.h>

#include "kernels/admission.h"
#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "tests/support/assert_ok.h"

namespace tavro::kernels {
namespace {

using testing::same_bits;
using testing::seeded;
using testing::values;

// The documented arithmetic, written out plainly in f32: sums in index order,
// separate roundings, a true square root and division, one final rounding.
at::Tensor reference_layer_norm(const at::Tensor& x, const at::Tensor& gamma,
                                const std::optional<at::Tensor>& beta, float eps) {
  std::vector<float> xv = values(x), gv = values(gamma), bv;
  if (beta) bv = values(*beta);
  auto h = static_cast<std::size_t>(x.size(-1));
  std::vector<float> out(xv.size());
  for (std::size_t r = 0; r * h < xv.size(); ++r) {
    float sum = 0;
    for (std::size_t j = 0; j < h; ++j) sum += xv[r * h + j];
    float mean = sum / static_cast<float>(h);
    float sq = 0;
    for (std::size_t j = 0; j < h; ++j) {
      float d = xv[r * h + j] - mean;
      sq += d * d;
    }
    float rstd = 1.0f / std::sqrt(sq / static_cast<float>(h) + eps);
    for (std::size_t j = 0; j < h; ++j) {
      float y = ((xv[r * h + j] - mean) * rstd) * gv[j];
      if (beta) y += bv[j];
      out[r * h + j] = y;
    }
  }
  // Narrowing through the tensor library's own round-to-nearest-even.
  return at::tensor(out).reshape(x.sizes()).to(x.scalar_type());
}

TEST(LayerNorm, CpuPathEqualsTheReferenceBitForBit) {
  const std::vector<std::vector<std::int64_t>> shapes = {{4, 8}, {2, 3, 16}, {1, 1}, {3, 10000}};
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kHalf}) {
    for (const auto& dims : shapes) {
      for (bool biased : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << dtype << " " << at::IntArrayRef(dims) << " biased " << biased);
        at::Tensor x = seeded(dims, 1, dtype, 3.0) + 0.5;
        at::Tensor gamma = seeded({dims.back()}, 2, dtype);
        at::Tensor beta = seeded({dims.back()}, 3, dtype);
        auto y = biased ? apply_layer_norm_biased(x, gamma, beta, {1e-5, false, false})
                        : apply_layer_norm(x, gamma, {1e-5, false});
        ASSERT_OK(y);
        auto want = reference_layer_norm(x, gamma, biased ? std::optional(beta) : std::nullopt,
                                         static_cast<float>(1e-5));
        EXPECT_TRUE(same_bits(*y, want));
      }
    }
  }
}

TEST(LayerNorm, EdgeValues) {
  // hidden = 1 and constant rows: the variance is 0 and y is 0 (or beta).
  at::Tensor ones = at::ones({2, 4});
  at::Tensor gamma = at::full({4}, 3.0f);
  auto y = apply_layer_norm(ones, gamma, {1e-12, false});
  ASSERT_OK(y);
  EXPECT_TRUE(same_bits(*y, at::zeros({2, 4})));
  // An eps that is 0 in f32 turns a constant row into NaN.
  auto nan = apply_layer_norm(ones, gamma, {1e-50, false});
  ASSERT_OK(nan);
  EXPECT_TRUE(std::isnan(values(*nan)[0]));
  // A view at a non-zero offset is read from its offset.
  at::Tensor base = seeded({3, 8}, 5, at::kFloat);
  at::Tensor tail = base.narrow(0, 1, 2);
  auto from_view = apply_layer_norm(tail, at::ones({8}), {1e-5, false});
  auto from_copy = apply_layer_norm(tail.clone(), at::ones({8}), {1e-5, false});
  ASSERT_OK(from_view);
  ASSERT_OK(from_copy);
  EXPECT_TRUE(same_bits(*from_view, *from_copy));
}

TEST(LayerNorm, EmptyInputs) {
  auto empty_hidden = apply_layer_norm(at::zeros({4, 0}), at::zeros({0}), {1e-5, false});
  ASSERT_OK(empty_hidden);
  EXPECT_EQ(empty_hidden->sizes(), at::IntArrayRef({4, 0}));
  auto mismatched =
      apply_layer_norm(at::zeros({4, 0}), at::zeros({0}, at::kBFloat16), {1e-5, false});
  EXPECT_NE(testing::error_text(mismatched).find("dtype mismatch, lhs: f32, rhs: bf16"),
            std::string::npos);

  auto dx = apply_layer_norm_bwd_dx(at::zeros({0, 8}), at::ones({8}), at::zeros({0, 8}), 1e-5);
  ASSERT_OK(dx);
  EXPECT_EQ(dx->sizes(), at::IntArrayRef({0, 8}));
  auto dgamma = apply_layer_norm_bwd_dgamma(at::zeros({0, 8}), at::zeros({0, 8}), 1e-5);
  ASSERT_OK(dgamma);
  EXPECT_TRUE(same_bits(*dgamma, at::zeros({8})));
  auto dgamma0 = apply_layer_norm_bwd_dgamma(at::zeros({4, 0}), at::zeros({4, 0}), 1e-5);
  ASSERT_OK(dgamma0);
  EXPECT_EQ(dgamma0->sizes(), at::IntArrayRef({0}));
}

TEST(LayerNorm, RefusalsInOrder) {
  at::Tensor x = at::ones({2, 4});
  struct Case {
    std::string name;
    Result<at::Tensor> result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"scalar x", apply_layer_norm(at::ones({}), at::ones({1}), {1e-5, false}),
       "layer_norm_fused: input must have rank >= 1 to define a last (hidden) dimension"},
      {"gamma [H+1]", apply_layer_norm(x, at::ones({5}), {1e-5, false}),
       "layer_norm_fused: shape mismatch, lhs: [2, 4], rhs: [5]"},
      {"gamma [H, 1]", apply_layer_norm(x, at::ones({4, 1}), {1e-5, false}),
       "layer_norm_fused: shape mismatch, lhs: [2, 4], rhs: [4, 1]"},
      {"gamma bf16", apply_layer_norm(x, at::ones({4}, at::kBFloat16), {1e-5, false}),
       "layer_norm_fused: dtype mismatch, lhs: f32, rhs: bf16"},
      {"f64", apply_layer_norm(x.to(at::kDouble), at::ones({4}, at::kDouble), {1e-5, false}),
       "layer_norm_fused: unsupported dtype f64"},
      {"transposed", apply_layer_norm(at::ones({4, 4}).t(), at::ones({4}), {1e-5, false}),
       "layer_norm_fused: requires a contiguous input"},
      {"strided", apply_layer_norm(at::ones({4, 8}).narrow(1, 0, 4), at::ones({4}), {1e-5, false}),
       "layer_norm_fused: requires a contiguous input"},
      // beta's shape, then its dtype, come before gamma's dtype.
      {"beta shape first",
       apply_layer_norm_biased(x, at::ones({4}, at::kHalf), at::ones({3}), {1e-5, false, false}),
       "layer_norm_biased_fused: shape mismatch, lhs: [2, 4], rhs: [3]"},
      {"beta dtype before gamma dtype",
       apply_layer_norm_biased(x, at::ones({4}, at::kHalf), at::ones({4}, at::kBFloat16),
                               {1e-5, false, false}),
       "layer_norm_biased_fused: dtype mismatch, lhs: f32, rhs: bf16"},
      {"dy shape before dtype",
       apply_layer_norm_bwd_dx(x, at::ones({4}), at::ones({4, 2}, at::kHalf), 1e-5),
       "layer_norm_fused_bwd_dx: shape mismatch, lhs: [2, 4], rhs: [4, 2]"},
      {"device",
       apply_layer_norm(at::ones({2, 4}, at::Device(at::kMeta)), at::ones({4}), {1e-5, false}),
       "layer_norm_fused: no kernel for device meta in this build; only the CPU path exists"},
  };
  for (const auto& c : cases) {
    if (c.text.empty()) {
      EXPECT_TRUE(c.result.has_value()) << c.name;
      continue;
    }
    EXPECT_EQ(testing::error_text(c.result), c.text) << c.name;
  }
}

// Our backward against the tensor library's autograd of the eager
// composition in double: a gradient check with the f32 op's tolerance.
TEST(LayerNorm, GradientsMatchAutogradOfTheEagerComposition) {
  for (bool biased : {false, true}) {
    at::Tensor x = seeded({3, 5, 16}, 11, at::kFloat, 2.0).requires_grad_();
    at::Tensor gamma = seeded({16}, 12, at::kFloat).requires_grad_();
    at::Tensor beta = seeded({16}, 13, at::kFloat).requires_grad_();
    at::Tensor up = seeded({3, 5, 16}, 14, at::kFloat);
    auto y = biased ? apply_layer_norm_biased(x, gamma, beta, {1e-5, true, true})
                    : apply_layer_norm(x, gamma, {1e-5, true});
    ASSERT_OK(y);
    auto grads = torch::autograd::grad(
        {(*y * up).sum()}, biased ? std::vector{x, gamma, beta} : std::vector{x, gamma});

    at::Tensor xd = x.detach().to(at::kDouble).requires_grad_();
    at::Tensor gd = gamma.detach().to(at::kDouble).requires_grad_();
    at::Tensor bd = beta.detach().to(at::kDouble).requires_grad_();
    at::Tensor centred = xd - xd.mean(-1, true);
    at::Tensor yd = centred * ((centred * centred).mean(-1, true) + 1e-5).rsqrt() * gd;
    if (biased) yd = yd + bd;
    auto want = torch::autograd::grad({(yd * up.to(at::kDouble)).sum()},
                                      biased ? std::vector{xd, gd, bd} : std::vector{xd, gd});
    for (std::size_t i = 0; i < grads.size(); ++i) {
      EXPECT_TRUE(at::allclose(grads[i].to(at::kDouble), want[i], 1e-4, 1e-4))
          << "gradient " << i << " biased " << biased;
    }
  }
}

TEST(LayerNorm, GradientOfGammaOnlyWhenAsked) {
  at::Tensor x = seeded({2, 8}, 1, at::kFloat).requires_grad_();
  at::Tensor gamma = seeded({8}, 2, at::kFloat).requires_grad_();
  auto y = apply_layer_norm(x, gamma, {1e-5, false});
  ASSERT_OK(y);
  y->sum().backward();
  EXPECT_TRUE(x.grad().defined());
  EXPECT_FALSE(gamma.grad().defined());
}

TEST(LayerNorm, SecondOrderGradientIsRefused) {
  at::Tensor x = seeded({2, 8}, 1, at::kFloat).requires_grad_();
  auto y = apply_layer_norm(x, at::ones({8}), {1e-5, false});
  ASSERT_OK(y);
  auto g = torch::autograd::grad({(*y * *y).sum()}, {x}, {}, true, true);
  try {
    g[0].sum().backward();
    FAIL() << "second-order gradient ran";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("layer_norm_fused_bwd_dx: backward is not supported"),
              std::string::npos)
        << e.what();
  }
}

TEST(LayerNorm, AdmissionChoosesFusedOrEager) {
  OpCounters& counters = op_counters("layer_norm_fused");
  struct Case {
    std::string name;
    at::Tensor x;
    at::Tensor gamma;
    std::string_view predicate;
  };
  const std::vector<Case> cases = {
      {"fused", seeded({2, 8}, 1, at::kFloat), at::ones({8}), kDomainOk},
      {"strided", seeded({8, 4}, 1, at::kFloat).t(), at::ones({8}), "x_contiguous"},
      {"wide", seeded({1, 8193}, 1, at::kFloat), at::ones({8193}),
       "hidden_within_kernel_max_hidden"},
      {"mixed", seeded({2, 8}, 1, at::kFloat), at::ones({8}, at::kHalf),
       "dtype_f32_bf16_or_f16_matching_between_x_and_weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layer_norm_predicate(c.x, c.gamma, std::nullopt), c.predicate);
    auto before = std::pair{counters.fused.load(), counters.fallback.load()};
    auto guard = arm();
    auto y = layer_norm_forward(c.x, c.gamma, std::nullopt, 1e-5);
    ProbeCapture capture = finish(guard);
    bool fused = c.predicate == kDomainOk;
    EXPECT_EQ(counters.fused.load() - before.first, fused ? 1u : 0u);
    EXPECT_EQ(counters.fallback.load() - before.second, fused ? 0u : 1u);
    EXPECT_EQ(outcome(capture, "layer_norm_fused"),
              fused ? ProbeOutcome::Fused : ProbeOutcome::FellBack);
    ASSERT_OK(y);
    auto eager = eager_layer_norm(c.x, c.gamma, std::nullopt, 1e-5);
    ASSERT_OK(eager);
    EXPECT_TRUE(at::allclose(*y, *eager, 1e-5, 1e-5));
  }
}

}  // namespace
}  // namespace tavro::kernels
