#include <cmath>
#include <limits>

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

// f32 reference: z = score * scale + mask (two roundings), max-subtracted
// expf, sum in increasing order, one division. The mask is broadcast by the
// tensor library's own expand, independently of the op's index arithmetic.
at::Tensor reference_softmax_f32(const at::Tensor& scores, const at::Tensor& mask, float scale,
                                 bool zero_rows) {
  std::vector<float> s = values(scores), m = values(mask.expand(scores.sizes()));
  auto n = static_cast<std::size_t>(scores.size(-1));
  std::vector<float> out(s.size());
  for (std::size_t r = 0; r * n < s.size(); ++r) {
    float mmax = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j) mmax = std::fmax(mmax, m[r * n + j]);
    if (zero_rows && mmax < 0) continue;  // out stays +0
    std::vector<float> z(n);
    float zmax = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
      float p = s[r * n + j] * scale;
      z[j] = p + m[r * n + j];
      if (z[j] > zmax) zmax = z[j];
    }
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += expf(z[j] - zmax);
    for (std::size_t j = 0; j < n; ++j) out[r * n + j] = expf(z[j] - zmax) / sum;
  }
  return at::tensor(out).reshape(scores.sizes());
}

TEST(Softmax, CpuPathEqualsTheReferenceWithBroadcastMasks) {
  at::Tensor scores = seeded({2, 3, 8, 8}, 1, at::kFloat, 4.0);
  const std::vector<std::vector<std::int64_t>> mask_shapes = {
      {2, 1, 1, 8}, {1, 1, 8, 8}, {2, 3, 8, 8}, {1, 3, 1, 8}};
  for (const auto& ms : mask_shapes) {
    for (bool zero_rows : {false, true}) {
      at::Tensor mask = seeded(ms, 2, at::kFloat, 3.0);
      auto y = apply_softmax_scaled(scores, mask, {0.125f, zero_rows});
      ASSERT_OK(y);
      EXPECT_TRUE(same_bits(*y, reference_softmax_f32(scores, mask, 0.125f, zero_rows)))
          << at::IntArrayRef(ms) << " zero_rows " << zero_rows;
    }
  }
}

TEST(Softmax, SixteenBitInputsRoundEachStepToTheirDtype) {
  for (auto dtype : {at::kBFloat16, at::kHalf}) {
    at::Tensor scores = seeded({4, 16}, 3, dtype, 4.0);
    at::Tensor mask = seeded({1, 16}, 4, dtype);
    auto y = apply_softmax_scaled(scores, mask, {0.1f, false});
    ASSERT_OK(y);
    // The scale as the dtype holds it (0.10009765625 for bf16), product and
    // sum rounded to the dtype by the tensor library, then f32 softmax.
    at::Tensor scale_t = at::scalar_tensor(0.1, dtype);
    at::Tensor z = ((scores * scale_t) + mask).to(at::kFloat);
    at::Tensor want = reference_softmax_f32(z, at::zeros({1, 16}), 1.0f, false).to(dtype);
    EXPECT_TRUE(same_bits(*y, want)) << dtype;
  }
}

TEST(Softmax, FullyMaskedRows) {
  float inf = std::numeric_limits<float>::infinity();
  at::Tensor scores = seeded({3, 4}, 1, at::kFloat);
  at::Tensor mask =
      at::tensor({-inf, -inf, -inf, -inf, -1e4f, -1e4f, -1e4f, -1e4f, 0.f, -inf, -inf, -inf})
          .reshape({3, 4});
  auto zeroed = apply_softmax_scaled(scores, mask, {1.0f, true});
  ASSERT_OK(zeroed);
  auto v = values(*zeroed);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(v[j], 0.0f);
  EXPECT_EQ(v[8], 1.0f) << "a row whose largest mask value is 0 is computed";
  auto plain = apply_softmax_scaled(scores, mask, {1.0f, false});
  ASSERT_OK(plain);
  EXPECT_TRUE(std::isnan(values(*plain)[0]));
}

TEST(Softmax, ScaleDomain) {
  for (float bad : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) {
    EXPECT_FALSE(SoftmaxLastDimFused::with_scale(bad, false).has_value()) << bad;
  }
  EXPECT_EQ(SoftmaxLastDimFused::with_scale(0.0f, false).error().display(),
            "invalid scale 0: must be finite and > 0.0");
  EXPECT_TRUE(SoftmaxLastDimFused::with_scale(std::numeric_limits<float>::denorm_min(), false));
}

TEST(Softmax, ShapeAndLayoutRefusals) {
  at::Tensor scores = at::zeros({2, 12, 8, 8});
  struct Case {
    std::string name;
    Result<at::Tensor> result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"rank 3 mask", apply_softmax(scores, at::zeros({12, 8, 8}), false),
       "softmax_last_dim_fused: shape mismatch, lhs: [2, 12, 8, 8], rhs: [12, 8, 8]"},
      {"last dim", apply_softmax(scores, at::zeros({2, 1, 1, 7}), false),
       "softmax_last_dim_fused: shape mismatch, lhs: [2, 12, 8, 8], rhs: [2, 1, 1, 7]"},
      {"rank 0", apply_softmax(at::zeros({}), at::zeros({}), false),
       "softmax_last_dim_fused: input must have rank >= 1 to define a last (reduction) dimension"},
      {"strided", apply_softmax(at::zeros({8, 8}).t(), at::zeros({1, 8}), false),
       "softmax_last_dim_fused: requires a contiguous input"},
      {"dtypes", apply_softmax(at::zeros({8, 8}), at::zeros({1, 8}, at::kHalf), false),
       "softmax_last_dim_fused: dtype mismatch, lhs: f32, rhs: f16"},
      {"bwd broadcast", apply_softmax_bwd_dscores(at::zeros({2, 8}), at::zeros({1, 8})),
       "softmax_last_dim_fused_bwd_dscores: shape mismatch, lhs: [2, 8], rhs: [1, 8]"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(c.result), c.text) << c.name;

  // Ranks and widths beyond the device ceilings run on the CPU; empty
  // dimensions give empty outputs.
  EXPECT_OK(apply_softmax(at::zeros({1, 2, 1, 2, 4097}), at::zeros({1, 1, 1, 1, 4097}), false));
  auto empty = apply_softmax(at::zeros({0, 4}), at::zeros({1, 4}), false);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->sizes(), at::IntArrayRef({0, 4}));
  auto no_columns =
      apply_softmax(at::zeros({3, 0}, at::kHalf), at::zeros({1, 0}, at::kHalf), false);
  ASSERT_OK(no_columns);
  EXPECT_EQ(no_columns->scalar_type(), at::kHalf);
}

TEST(Softmax, GradientsMatchAutogradOfTheEagerComposition) {
  at::Tensor scores = seeded({2, 3, 6}, 5, at::kFloat, 2.0).requires_grad_();
  at::Tensor mask = seeded({2, 1, 6}, 6, at::kFloat).requires_grad_();
  at::Tensor up = seeded({2, 3, 6}, 7, at::kFloat);
  auto y = apply_softmax_scaled(scores, mask, {0.5f, false});
  ASSERT_OK(y);
  auto grads = torch::autograd::grad({(*y * up).sum()}, {scores, mask});

  at::Tensor sd = scores.detach().to(at::kDouble).requires_grad_();
  at::Tensor md = mask.detach().to(at::kDouble).requires_grad_();
  at::Tensor yd = at::softmax(sd * 0.5 + md, -1);
  auto want = torch::autograd::grad({(yd * up.to(at::kDouble)).sum()}, {sd, md});
  EXPECT_TRUE(at::allclose(grads[0].to(at::kDouble), want[0], 1e-5, 1e-5));
  EXPECT_TRUE(at::allclose(grads[1].to(at::kDouble), want[1], 1e-5, 1e-5));
  EXPECT_EQ(grads[1].sizes(), mask.sizes());

  // A mask outside gradient tracking gets none.
  at::Tensor s2 = scores.detach().requires_grad_();
  auto y2 = apply_softmax(s2, mask.detach(), false);
  ASSERT_OK(y2);
  y2->sum().backward();
  EXPECT_TRUE(s2.grad().defined());
}

TEST(Softmax, AdmissionChoosesFusedOrEager) {
  struct Case {
    std::string name;
    at::Tensor scores;
    at::Tensor mask;
    double divisor;
    std::string_view predicate;
  };
  const std::vector<Case> cases = {
      {"fused", seeded({2, 4, 8}, 1, at::kFloat), at::zeros({2, 1, 8}), std::sqrt(64.0), kDomainOk},
      {"rank 5", seeded({1, 1, 2, 4, 8}, 1, at::kFloat), at::zeros({1, 1, 1, 1, 8}), 8.0,
       "rank_within_kernel_max_rank"},
      {"wide", seeded({1, 4097}, 1, at::kFloat), at::zeros({1, 4097}), 8.0,
       "last_dim_within_kernel_max_last_dim"},
      {"geometry", seeded({2, 4, 8}, 1, at::kFloat), at::zeros({4, 8}), 8.0,
       "mask_broadcast_class"},
      {"scale", seeded({2, 8}, 1, at::kFloat), at::zeros({1, 8}), 0.0, "scale_finite_positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(softmax_predicate(c.scores, c.mask, c.divisor), c.predicate);
    if (c.predicate == "mask_broadcast_class" || c.predicate == "scale_finite_positive") continue;
    auto y = softmax_forward(c.scores, c.mask, c.divisor, false);
    auto eager = eager_softmax(c.scores, c.mask, c.divisor, false);
    ASSERT_OK(y);
    ASSERT_OK(eager);
    EXPECT_TRUE(at::allclose(*y, *eager, 1e-6, 1e-7));
  }
}

}  // namespace
}  // namespace tavro::kernels
