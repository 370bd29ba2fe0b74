#include <algorithm>
#include <cmath>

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

// glibc's erff and expf with the single-precision constants nearest 1/sqrt(2)
// and 1/sqrt(2*pi), each operation rounded on its own.
float phi(float x) {
  return (erff(x * 0.70710677f) + 1.0f) * 0.5f;
}
float gelu_grad(float x) {
  float e = expf((x * -0.5f) * x);
  return (e * 0.3989423f) * x + phi(x);
}

at::Tensor map_f32(const at::Tensor& x, float (*f)(float)) {
  std::vector<float> v = values(x);
  for (auto& e : v) e = f(e);
  return at::tensor(v).reshape(x.sizes());
}

TEST(GeluErf, CpuPathEqualsTheReference) {
  at::Tensor x = at::cat({seeded({1000}, 1, at::kFloat, 4.0),
                          at::tensor({0.0f, -0.0f, -5.6f, -20.0f, 20.0f, std::nanf("")})});
  auto y = apply_gelu_erf(x);
  ASSERT_OK(y);
  EXPECT_TRUE(same_bits(*y, map_f32(x, [](float v) { return v * phi(v); })));
  auto tail = values(*y);
  EXPECT_TRUE(std::signbit(tail[1003])) << "deep negative inputs give -0 on the CPU";
  EXPECT_TRUE(std::isnan(tail.back()));

  at::Tensor g = seeded({1006}, 2, at::kFloat);
  auto dx = apply_gelu_erf_bwd_dx(x, g);
  ASSERT_OK(dx);
  EXPECT_TRUE(same_bits(*dx, g * map_f32(x, gelu_grad)));
}

TEST(GeluErf, Refusals) {
  struct Case {
    std::string name;
    Result<at::Tensor> result;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"empty", apply_gelu_erf(at::zeros({2, 0})), "gelu_erf_fused: input has 0 elements"},
      {"bf16 on the CPU", apply_gelu_erf(at::zeros({2}, at::kBFloat16)),
       "gelu_erf_fused: unsupported dtype bf16"},
      {"transposed", apply_gelu_erf(at::zeros({3, 2}).t()),
       "gelu_erf_fused: requires a contiguous input"},
      {"dtype before emptiness",
       apply_gelu_erf_bwd_dx(at::zeros({0}), at::zeros({0}, at::kBFloat16)),
       "gelu_erf_fused_bwd_dx: dtype mismatch, lhs: f32, rhs: bf16"},
      {"shape first", apply_gelu_erf_bwd_dx(at::zeros({2}), at::zeros({3}, at::kBFloat16)),
       "gelu_erf_fused_bwd_dx: shape mismatch, lhs: [2], rhs: [3]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_text(c.result).rfind(c.prefix, 0), 0u)
        << c.name << ": " << testing::error_text(c.result);
  }
}

TEST(GeluErf, GradientOnlyForTrackedInputs) {
  at::Tensor x = seeded({64}, 3, at::kFloat, 2.0).requires_grad_();
  auto y = apply_gelu_erf(x);
  ASSERT_OK(y);
  at::Tensor got = torch::autograd::grad({y->sum()}, {x})[0];
  at::Tensor xd = x.detach().to(at::kDouble).requires_grad_();
  at::Tensor want = torch::autograd::grad({at::gelu(xd).sum()}, {xd})[0];
  EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-6, 1e-6));
}

// y = up * gelu(gate); 16-bit dtypes round the gated value to the dtype
// before the second product.
TEST(Geglu, CpuPathEqualsTheReference) {
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kHalf}) {
    at::Tensor wi = seeded({3, 5, 16}, 4, dtype, 2.0);
    auto y = apply_geglu(wi, {});
    ASSERT_OK(y);
    auto halves = wi.to(at::kFloat).chunk(2, -1);
    at::Tensor gated = (halves[0] * map_f32(halves[0], phi)).to(dtype).to(at::kFloat);
    EXPECT_TRUE(same_bits(*y, (halves[1] * gated).to(dtype))) << dtype;

    at::Tensor dy = seeded({3, 5, 8}, 5, dtype);
    auto dwi = apply_geglu_bwd(wi, dy, {});
    ASSERT_OK(dwi);
    at::Tensor g = dy.to(at::kFloat);
    at::Tensor x = halves[0], u = halves[1];
    at::Tensor dgate = (u * g) * map_f32(x, gelu_grad);
    at::Tensor dup = (map_f32(x, phi) * x) * g;
    EXPECT_TRUE(same_bits(*dwi, at::cat({dgate, dup}, -1).to(dtype))) << dtype;
  }
}

TEST(Geglu, RefusalsAndEmptyOutputs) {
  EXPECT_EQ(testing::error_text(apply_geglu(at::zeros({2, 3}), {}))
                .rfind("geglu_fused: last dim 3 is odd", 0),
            0u);
  EXPECT_EQ(testing::error_text(apply_geglu(at::zeros({2, 4}), {GeluVariant::Tanh}))
                .rfind("geglu_fused: GeluVariant::Tanh is not implemented", 0),
            0u);
  EXPECT_EQ(testing::error_text(apply_geglu(at::zeros({}), {})),
            "geglu_fused: input must have rank >= 1 to define a last (gate+up packed) dimension");
  EXPECT_EQ(testing::error_text(apply_geglu_bwd(at::zeros({2, 4}), at::zeros({2, 4}), {})),
            "geglu_fused_bwd_dwi_out: shape mismatch, lhs: [2, 4], rhs: [2, 4]");
  auto empty = apply_geglu(at::zeros({4, 0}).t().t(), {});
  ASSERT_OK(empty);
  EXPECT_EQ(empty->sizes(), at::IntArrayRef({4, 0}));
}

TEST(Geglu, GradientsMatchAutogradOfTheEagerComposition) {
  at::Tensor wi = seeded({4, 12}, 6, at::kFloat, 2.0).requires_grad_();
  at::Tensor up = seeded({4, 6}, 7, at::kFloat);
  auto y = apply_geglu(wi, {});
  ASSERT_OK(y);
  at::Tensor got = torch::autograd::grad({(*y * up).sum()}, {wi})[0];
  at::Tensor wd = wi.detach().to(at::kDouble).requires_grad_();
  auto h = wd.chunk(2, -1);
  at::Tensor want =
      torch::autograd::grad({(at::gelu(h[0]) * h[1] * up.to(at::kDouble)).sum()}, {wd})[0];
  EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-5, 1e-5));
}

TEST(Activations, AdmissionChoosesFusedOrEager) {
  EXPECT_EQ(gelu_erf_predicate(at::zeros({2}, at::kBFloat16)), "dtype_f32_only_on_cpu");
  EXPECT_EQ(gelu_erf_predicate(at::zeros({0})), "non_empty");
  EXPECT_EQ(geglu_predicate(at::zeros({2, 3})), "last_dim_nonzero_and_even");
  EXPECT_EQ(geglu_predicate(at::zeros({4, 2}).t()), "wi_out_contiguous");

  // The eager path computes the same activation, to rounding.
  for (const at::Tensor& x : {seeded({3, 8}, 8, at::kFloat), seeded({3, 8}, 8, at::kBFloat16)}) {
    auto y = gelu_erf_forward(x);
    ASSERT_OK(y);
    EXPECT_TRUE(at::allclose(y->to(at::kFloat), at::gelu(x.to(at::kFloat)), 1e-2, 1e-6));
  }
  at::Tensor wi = seeded({3, 8}, 9, at::kFloat);
  auto fused = apply_geglu(wi, {});
  auto eager = eager_geglu(wi);
  ASSERT_OK(fused);
  ASSERT_OK(eager);
  EXPECT_TRUE(at::allclose(*fused, *eager, 1e-6, 1e-6));
}

// On the CPU, where the fused forms are slower than the eager ones, the
// admitted forwards run the eager composition, bit for bit, and never reach
// admission: its counters stay where they were.
TEST(Activations, TheCpuTakesTheEagerCompositionWithoutAdmission) {
  OpCounters& gelu = op_counters("gelu_erf_fused");
  OpCounters& geglu = op_counters("geglu_fused");
  const std::uint64_t before[] = {gelu.fused.load(), gelu.fallback.load(), geglu.fused.load(),
                                  geglu.fallback.load()};
  at::Tensor x = seeded({4, 16}, 10, at::kFloat);
  auto y = gelu_erf_forward(x);
  ASSERT_OK(y);
  EXPECT_TRUE(testing::same_bits(*y, at::gelu(x)));
  auto g = geglu_forward(x);
  ASSERT_OK(g);
  EXPECT_TRUE(testing::same_bits(*g, *eager_geglu(x)));
  const std::uint64_t after[] = {gelu.fused.load(), gelu.fallback.load(), geglu.fused.load(),
                                 geglu.fallback.load()};
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), std::begin(after)));
}

}  // namespace
}  // namespace tavro::kernels
