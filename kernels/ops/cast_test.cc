#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "tests/support/assert_ok.h"

namespace tavro::kernels {
namespace {

using testing::same_bits;
using testing::seeded;
using testing::values;

TEST(CastScale, WidensScalesAndNormalisesNegativeZero) {
  for (auto dtype : {at::kHalf, at::kBFloat16}) {
    at::Tensor x = seeded({5, 7}, 1, dtype, 100.0);
    auto y = apply_cast_scale(x, 0.1);
    ASSERT_OK(y);
    // The tensor library's own widening and f32 product with the f32 scale.
    EXPECT_TRUE(same_bits(*y, x.to(at::kFloat) * at::scalar_tensor(0.1f)));
    // Strided and broadcast inputs are read in logical order.
    auto t = apply_cast_scale(x.t(), 0.1);
    ASSERT_OK(t);
    EXPECT_TRUE(same_bits(*t, y->t().contiguous()));
    auto b = apply_cast_scale(x.narrow(0, 0, 1).expand({3, 7}), 2.0);
    ASSERT_OK(b);
    EXPECT_TRUE(
        same_bits(*b, (x.narrow(0, 0, 1).to(at::kFloat) * 2.0f).expand({3, 7}).contiguous()));
    // scale 0: +0 for finite inputs (negatives included), NaN for infinities.
    at::Tensor edge = at::tensor({-3.0f, std::numeric_limits<float>::infinity()}).to(dtype);
    auto z = apply_cast_scale(edge, 0.0);
    ASSERT_OK(z);
    auto zv = values(*z);
    EXPECT_EQ(zv[0], 0.0f);
    EXPECT_FALSE(std::signbit(zv[0]));
    EXPECT_TRUE(std::isnan(zv[1]));
  }
  EXPECT_EQ(testing::error_text(apply_cast_scale(at::zeros({2}), 1.0)),
            "cast_scale_f16_f32: unsupported dtype f32");
}

TEST(CastAdd, RoundsTheAddendThenAddsOnce) {
  at::Tensor a = seeded({33}, 2, at::kHalf);
  at::Tensor b = seeded({33}, 3, at::kFloat);
  auto out = apply_cast_add(a, b);
  ASSERT_OK(out);
  EXPECT_TRUE(same_bits(*out, a + b.to(at::kHalf)));
  // b beyond the f16 range becomes infinity before the addition.
  auto big = apply_cast_add(at::zeros({1}, at::kHalf), at::full({1}, 65520.0f));
  ASSERT_OK(big);
  EXPECT_TRUE(std::isinf(values(*big)[0]));

  struct Case {
    std::string name;
    Result<at::Tensor> result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no broadcast", apply_cast_add(at::zeros({1, 4}, at::kHalf), at::zeros({4}, at::kBFloat16)),
       "cast_add_f16: shape mismatch, lhs: [1, 4], rhs: [4]"},
      {"a's dtype", apply_cast_add(at::zeros({4}), at::zeros({4})),
       "cast_add_f16: unsupported dtype f32"},
      {"b's dtype", apply_cast_add(at::zeros({4}, at::kHalf), at::zeros({4}, at::kBFloat16)),
       "cast_add_f16: unsupported dtype bf16"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(c.result), c.text) << c.name;
}

TEST(CastAdd, BackwardPassesTheGradientThrough) {
  at::Tensor a = seeded({4}, 4, at::kBFloat16).requires_grad_();
  at::Tensor b = seeded({4}, 5, at::kFloat).requires_grad_();
  auto out = apply_cast_add(a, b);
  ASSERT_OK(out);
  at::Tensor g = seeded({4}, 6, at::kBFloat16);
  out->backward(g);
  EXPECT_TRUE(same_bits(a.grad(), g));
  EXPECT_TRUE(same_bits(b.grad(), g.to(at::kFloat)));

  at::Tensor x = seeded({4}, 7, at::kHalf).requires_grad_();
  auto y = apply_cast_scale(x, 0.5);
  ASSERT_OK(y);
  at::Tensor gy = seeded({4}, 8, at::kFloat);
  y->backward(gy);
  EXPECT_TRUE(same_bits(x.grad(), (gy * 0.5).to(at::kHalf)));
}

TEST(ScaledCastAdd, PairsAndRounding) {
  struct Case {
    at::ScalarType acc;
    at::ScalarType x;
    bool accepted;
  };
  const Case cases[] = {
      {at::kFloat, at::kFloat, true},    {at::kFloat, at::kBFloat16, true},
      {at::kBFloat16, at::kFloat, true}, {at::kBFloat16, at::kBFloat16, true},
      {at::kHalf, at::kFloat, true},     {at::kFloat, at::kHalf, true},
      {at::kHalf, at::kHalf, true},      {at::kBFloat16, at::kHalf, false},
      {at::kHalf, at::kBFloat16, false}, {at::kDouble, at::kFloat, false},
  };
  for (const auto& c : cases) {
    at::Tensor acc = seeded({3, 4}, 9, c.acc), x = seeded({3, 4}, 10, c.x);
    auto out = scaled_cast_add(acc, x, 0.1);
    ASSERT_EQ(out.has_value(), c.accepted) << c.acc << " " << c.x;
    if (!c.accepted) continue;
    at::Tensor want = (acc.to(at::kFloat) + x.to(at::kFloat) * at::scalar_tensor(0.1f)).to(c.acc);
    EXPECT_TRUE(same_bits(*out, want)) << c.acc << " " << c.x;
  }
  EXPECT_EQ(testing::error_text(
                scaled_cast_add(at::zeros({2}, at::kBFloat16), at::zeros({2}, at::kHalf), 1.0)),
            "scaled_cast_add: unsupported dtype f16");
  EXPECT_EQ(testing::error_text(scaled_cast_add(at::zeros({2}, at::kDouble), at::zeros({2}), 1.0)),
            "scaled_cast_add: unsupported dtype f64");
  EXPECT_EQ(testing::error_text(scaled_cast_add(at::zeros({2, 3}), at::zeros({3}), 1.0)),
            "scaled_cast_add: shape mismatch, lhs: [2, 3], rhs: [3]");
  // Ties go to the even bf16 neighbour, once, after the f32 addition.
  at::Tensor one = at::ones({2}, at::kBFloat16);
  auto tie = scaled_cast_add(one, at::tensor({0x1p-8f, 3 * 0x1p-8f}), 1.0);
  ASSERT_OK(tie);
  EXPECT_EQ(values(*tie), (std::vector<float>{1.0f, 1.015625f}));
}

}  // namespace
}  // namespace tavro::kernels
