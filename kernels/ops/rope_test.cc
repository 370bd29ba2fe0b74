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

// y_j = (rot_j * sin_j) * s + x_j * cos_j with rot = (-x2, x1), computed in
// f32 by plain loops and rounded once.
at::Tensor reference_rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                          float s) {
  std::vector<float> xv = values(x), cv = values(cos), sv = values(sin);
  auto d = static_cast<std::size_t>(x.size(-1));
  std::size_t t_rows = cv.size() / d, half = d / 2;
  std::vector<float> out(xv.size());
  for (std::size_t r = 0; r * d < xv.size(); ++r) {
    std::size_t t = r % t_rows;
    for (std::size_t j = 0; j < d; ++j) {
      float rot = j < half ? -xv[r * d + j + half] : xv[r * d + j - half];
      float a = rot * sv[t * d + j];
      out[r * d + j] = a * s + xv[r * d + j] * cv[t * d + j];
    }
  }
  return at::tensor(out).reshape(x.sizes()).to(x.scalar_type());
}

TEST(Rope, CpuPathEqualsTheReference) {
  struct Case {
    std::vector<std::int64_t> x;
    std::vector<std::int64_t> table;
  };
  const std::vector<Case> cases = {
      {{2, 4, 6, 16}, {6, 16}}, {{2, 4, 6, 16}, {1, 1, 6, 16}}, {{3, 8}, {1, 8}}, {{8}, {8}}};
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kHalf}) {
    for (const auto& c : cases) {
      for (bool inverse : {false, true}) {
        at::Tensor x = seeded(c.x, 1, dtype, 2.0);
        at::Tensor angles = seeded(c.table, 2, at::kFloat, 3.0);  // any table: a plain formula
        at::Tensor cos = angles.cos().to(dtype), sin = angles.sin().to(dtype);
        auto y = apply_rope(x, cos, sin, inverse);
        ASSERT_OK(y);
        EXPECT_TRUE(same_bits(*y, reference_rope(x, cos, sin, inverse ? -1.0f : 1.0f)))
            << dtype << " " << at::IntArrayRef(c.x) << " inverse " << inverse;
      }
    }
  }
}

// A rotary table proper: both halves of a row hold the same angles, so each
// (j, j + d/2) pair turns by one angle.
at::Tensor paired_angles(std::int64_t rows, std::int64_t d, std::uint64_t seed) {
  at::Tensor half = seeded({rows, d / 2}, seed, at::kFloat, 2.0);
  return at::cat({half, half}, -1);
}

TEST(Rope, InverseUndoesTheRotation) {
  at::Tensor x = seeded({2, 6, 32}, 3, at::kFloat);
  at::Tensor angles = paired_angles(6, 32, 4);
  auto y = apply_rope(x, angles.cos(), angles.sin(), false);
  ASSERT_OK(y);
  auto back = apply_rope(*y, angles.cos(), angles.sin(), true);
  ASSERT_OK(back);
  EXPECT_TRUE(at::allclose(*back, x, 1e-5, 1e-6));
}

TEST(Rope, Refusals) {
  at::Tensor x = at::zeros({2, 6, 8});
  struct Case {
    std::string name;
    Result<at::Tensor> result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"odd", apply_rope(at::zeros({2, 7}), at::zeros({1, 7}), at::zeros({1, 7}), false),
       "rope_fused: head_dim=7 must be even — rotate-half splits it into two equal halves"},
      {"tables differ", apply_rope(x, at::zeros({6, 8}), at::zeros({1, 8}), false),
       "rope_fused: shape mismatch, lhs: [6, 8], rhs: [1, 8]"},
      {"positions", apply_rope(x, at::zeros({5, 8}), at::zeros({5, 8}), false),
       "rope_fused: shape mismatch, lhs: [2, 6, 8], rhs: [5, 8]"},
      {"dtype", apply_rope(x, at::zeros({6, 8}), at::zeros({6, 8}, at::kHalf), false),
       "rope_fused: dtype mismatch, lhs: f32, rhs: f16"},
      {"strided table", apply_rope(x, at::zeros({8, 6}).t(), at::zeros({8, 6}).t(), false),
       "rope_fused: requires a contiguous input"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(c.result), c.text) << c.name;
  auto empty = apply_rope(at::zeros({2, 0}), at::zeros({1, 0}), at::zeros({1, 0}), false);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->sizes(), at::IntArrayRef({2, 0}));
}

TEST(Rope, GradientsMatchAutogradOfTheEagerComposition) {
  for (bool inverse : {false, true}) {
    at::Tensor x = seeded({2, 3, 5, 8}, 5, at::kFloat).requires_grad_();
    at::Tensor angles = paired_angles(5, 8, 6);
    at::Tensor cos = angles.cos().requires_grad_(), sin = angles.sin().requires_grad_();
    at::Tensor up = seeded({2, 3, 5, 8}, 7, at::kFloat);
    auto y = apply_rope(x, cos, sin, inverse);
    ASSERT_OK(y);
    auto got = torch::autograd::grad({(*y * up).sum()}, {x, cos, sin});

    at::Tensor xd = x.detach().to(at::kDouble).requires_grad_();
    at::Tensor cd = cos.detach().to(at::kDouble).requires_grad_();
    at::Tensor sd = sin.detach().to(at::kDouble).requires_grad_();
    auto yd = eager_rope(xd, cd, sd, inverse);
    ASSERT_OK(yd);
    auto want = torch::autograd::grad({(*yd * up.to(at::kDouble)).sum()}, {xd, cd, sd});
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(at::allclose(got[i].to(at::kDouble), want[i], 1e-5, 1e-5))
          << "gradient " << i << " inverse " << inverse;
    }
  }
}

TEST(Rope, AdmissionChoosesFusedOrEager) {
  at::Tensor angles = seeded({4, 512}, 1, at::kFloat);
  EXPECT_EQ(rope_predicate(at::zeros({4, 512}), angles.cos(), angles.sin()),
            "head_dim_within_kernel_max_head_dim");
  EXPECT_EQ(rope_predicate(at::zeros({4, 6}), at::zeros({4, 6}), at::zeros({4, 6}, at::kHalf)),
            "dtype_f32_bf16_or_f16_matching_between_x_cos_sin");
  at::Tensor x = seeded({2, 4, 16}, 2, at::kFloat);
  at::Tensor a = seeded({4, 16}, 3, at::kFloat);
  auto fused = rope_forward(x, a.cos(), a.sin(), false);
  auto eager = eager_rope(x, a.cos(), a.sin(), false);
  ASSERT_OK(fused);
  ASSERT_OK(eager);
  EXPECT_TRUE(at::allclose(*fused, *eager, 1e-6, 1e-6));
}

}  // namespace
}  // namespace tavro::kernels
