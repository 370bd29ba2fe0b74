#include <gtest/gtest.h>
#include <torch/csrc/autograd/autograd.h>

#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "tests/support/assert_ok.h"

namespace tavro::kernels {
namespace {

using testing::same_bits;
using testing::seeded;

constexpr std::int64_t kIn = 12, kOut = 10, kRank = 4;

at::Tensor pack_ab(const at::Tensor& a, const at::Tensor& b,
                   const std::optional<at::Tensor>& bias) {
  std::vector<at::Tensor> parts{a, b};
  if (bias) {
    std::int64_t g = (kOut + kRank - 1) / kRank;
    at::Tensor block = at::zeros({g * kRank});
    block.narrow(0, 0, kOut).copy_(*bias);
    parts.push_back(block.reshape({g, kRank}));
  }
  return at::cat(parts, 0);
}

TEST(LowRankResidualLinear, ForwardEqualsTheComposition) {
  at::Tensor a = seeded({kIn, kRank}, 1, at::kFloat), b = seeded({kOut, kRank}, 2, at::kFloat);
  at::Tensor bias = seeded({kOut}, 3, at::kFloat);
  for (auto dtype : {at::kFloat, at::kBFloat16}) {
    for (bool with_bias : {false, true}) {
      at::Tensor x = seeded({2, 5, kIn}, 4, dtype), w = seeded({kOut, kIn}, 5, dtype);
      auto op = make_low_rank_residual_linear(kIn, kOut, kRank, std::nullopt, false, 0.5f);
      ASSERT_OK(op);
      op->has_bias = with_bias;
      auto y = apply_low_rank_residual_linear(
          x, w, pack_ab(a, b, with_bias ? std::optional(bias) : std::nullopt), *op);
      ASSERT_OK(y);
      at::Tensor base = at::matmul(x.reshape({-1, kIn}), w.t());
      if (with_bias) base = base + bias.to(dtype);
      at::Tensor v = at::matmul(at::matmul(x.reshape({-1, kIn}).to(at::kFloat), a), b.t());
      at::Tensor want =
          (base.to(at::kFloat) + v * at::scalar_tensor(0.5f)).to(dtype).reshape({2, 5, kOut});
      EXPECT_TRUE(same_bits(*y, want)) << dtype << " bias " << with_bias;
    }
  }
}

TEST(LowRankResidualLinear, GradientsWithDropoutMatchTheComposition) {
  at::Tensor x = seeded({6, kIn}, 6, at::kFloat).requires_grad_();
  at::Tensor w = seeded({kOut, kIn}, 7, at::kFloat).requires_grad_();
  at::Tensor ab = pack_ab(seeded({kIn, kRank}, 8, at::kFloat), seeded({kOut, kRank}, 9, at::kFloat),
                          std::nullopt)
                      .requires_grad_();
  LowRankDropout drop{42, 3, 7, 0.25f};
  auto op = make_low_rank_residual_linear(kIn, kOut, kRank, drop, true, 2.0f);
  ASSERT_OK(op);
  auto y = apply_low_rank_residual_linear(x, w, ab, *op);
  ASSERT_OK(y);
  at::Tensor up = seeded({6, kOut}, 10, at::kFloat);
  auto got = torch::autograd::grad({(*y * up).sum()}, {x, w, ab});

  // The same function in double with the forward's mask, drawn from the
  // same record.
  auto record = make_dropout_op(42, 3, 7, 0.25f);
  ASSERT_OK(record);
  auto mask = apply_dropout(at::ones({6, kIn}), *record);
  ASSERT_OK(mask);
  at::Tensor xd = x.detach().to(at::kDouble).requires_grad_();
  at::Tensor wd = w.detach().to(at::kDouble).requires_grad_();
  at::Tensor abd = ab.detach().to(at::kDouble).requires_grad_();
  at::Tensor yd = at::matmul(xd, wd.t()) +
                  2.0 * at::matmul(at::matmul(xd * mask->to(at::kDouble), abd.narrow(0, 0, kIn)),
                                   abd.narrow(0, kIn, kOut).t());
  auto want = torch::autograd::grad({(yd * up.to(at::kDouble)).sum()}, {xd, wd, abd});
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(at::allclose(got[i].to(at::kDouble), want[i], 1e-4, 1e-5)) << "gradient " << i;
  }
}

TEST(LowRankResidualLinear, Refusals) {
  EXPECT_EQ(testing::error_text(make_low_rank_residual_linear(1, 1, 1, std::nullopt, false, NAN)),
            "low_rank_residual_linear: scale must be finite, got NaN");
  EXPECT_EQ(testing::error_text(make_low_rank_residual_linear(1, 0, 1, std::nullopt, false, 1.0f)),
            "low_rank_residual_linear: in_features/out_features/rank must all be >= 1, got "
            "in_features=1 out_features=0 rank=1");
  EXPECT_EQ(testing::error_text(
                make_low_rank_residual_linear(1, 1, 1, LowRankDropout{1, 1, 1, 1.0f}, false, 1.0f)),
            "low_rank_residual_linear: dropout.p must be finite and in [0.0, 1.0), got 1");
  auto op = *make_low_rank_residual_linear(kIn, kOut, kRank, std::nullopt, false, 1.0f);
  at::Tensor ab = at::zeros({kIn + kOut, kRank});
  EXPECT_EQ(
      testing::error_text(apply_low_rank_residual_linear(
          at::zeros({2, kIn}), at::zeros({kOut, kIn}), at::zeros({kIn + kOut + 3, kRank}), op)),
      "low_rank_residual_linear: ab must be [22, 4] (not expecting a 0-row bias block, "
      "has_bias=false), got [25, 4]");
  EXPECT_EQ(testing::error_text(apply_low_rank_residual_linear(
                at::zeros({2, kIn}), at::zeros({kOut, kIn}, at::kHalf), ab, op)),
            "low_rank_residual_linear: dtype mismatch, lhs: f32, rhs: f16");
  // A tracked weight with dweight_needed false is refused in the backward.
  at::Tensor w = at::zeros({kOut, kIn}).requires_grad_();
  auto y = apply_low_rank_residual_linear(at::zeros({2, kIn}), w, ab, op);
  ASSERT_OK(y);
  EXPECT_THROW(y->sum().backward(), std::exception);
}

}  // namespace
}  // namespace tavro::kernels
