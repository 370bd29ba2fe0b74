#include <gtest/gtest.h>
#include <torch/csrc/autograd/autograd.h>

#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "tests/support/assert_ok.h"

namespace tavro::kernels {
namespace {

using testing::same_bits;
using testing::seeded;

// The same rotation through the row-wise rotary op: q and k heads of every
// token viewed as rows [batch, seq, 2, h, d] against a [seq, d] table.
at::Tensor via_rope(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                    std::int64_t seq, bool inverse) {
  std::int64_t total = qkv.size(0), h = qkv.size(2), d = qkv.size(3);
  at::Tensor qk =
      qkv.narrow(1, 0, 2).reshape({total / seq, seq, 2 * h, d}).transpose(1, 2).contiguous();
  auto rotated =
      apply_rope(qk, cos.reshape({-1, d}).contiguous(), sin.reshape({-1, d}).contiguous(), inverse);
  EXPECT_TRUE(rotated.has_value());
  at::Tensor back = rotated->transpose(1, 2).reshape({total, 2, h, d});
  return at::cat({back, qkv.narrow(1, 2, 1)}, 1);
}

TEST(RopePositions, DenseAndRaggedArms) {
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kHalf}) {
    at::Tensor qkv = seeded({12, 3, 2, 8}, 1, dtype);
    at::Tensor angles = seeded({4, 8}, 2, at::kFloat, 2.0);
    at::Tensor cos = angles.cos().to(dtype), sin = angles.sin().to(dtype);
    for (bool inverse : {false, true}) {
      auto y = apply_rope_positions(qkv, cos, sin, {4, inverse, false});
      ASSERT_OK(y);
      EXPECT_TRUE(same_bits(*y, via_rope(qkv, cos, sin, 4, inverse))) << dtype;
      EXPECT_TRUE(same_bits(y->narrow(1, 2, 1), qkv.narrow(1, 2, 1))) << "v is copied";
    }
    // Ragged: one table row per token, gathered by the caller.
    at::Tensor rows = angles.index_select(0, at::tensor({0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    auto ragged =
        apply_rope_positions(qkv, rows.cos().to(dtype), rows.sin().to(dtype), {12, false, true});
    auto dense = apply_rope_positions(qkv, cos, sin, {4, false, false});
    ASSERT_OK(ragged);
    EXPECT_TRUE(same_bits(*ragged, *dense));
  }
}

TEST(RopePositions, DomainRefusals) {
  at::Tensor qkv = at::zeros({6, 3, 2, 8});
  at::Tensor t3 = at::zeros({3, 8});
  struct Case {
    std::string name;
    Result<at::Tensor> result;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"rank", apply_rope_positions(at::zeros({6, 2, 8}), t3, t3, {3, false, false}),
       "rope_positions_fused: qkv must be rank-4 [total, 3, h, d], got [6, 2, 8]"},
      {"table span",
       apply_rope_positions(qkv, at::zeros({2, 8}), at::zeros({2, 8}), {3, false, false}),
       "rope_positions_fused: cos/sin table covers 2 positions, expected exactly seq=3"},
      {"not a multiple",
       apply_rope_positions(qkv, at::zeros({4, 8}), at::zeros({4, 8}), {4, false, false}),
       "rope_positions_fused: total=6 is not a multiple of seq=4"},
      {"ragged empty", apply_rope_positions(at::zeros({0, 3, 2, 8}), t3, t3, {0, false, true}),
       "rope_positions_fused: ragged arm refuses total=0"},
      {"ragged rows", apply_rope_positions(qkv, t3, t3, {6, false, true}),
       "rope_positions_fused: ragged arm requires the pre-gathered table to cover EXACTLY total=6"},
      {"dtype", apply_rope_positions(qkv, t3.to(at::kHalf), t3.to(at::kHalf), {3, false, false}),
       "rope_positions_fused: dtype mismatch, lhs: f32, rhs: f16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_text(c.result).rfind(c.prefix, 0), 0u)
        << c.name << ": " << testing::error_text(c.result);
  }
}

TEST(RopePositions, BackwardRotatesTheGradientBack) {
  at::Tensor qkv = seeded({8, 3, 2, 8}, 3, at::kFloat).requires_grad_();
  at::Tensor half = seeded({4, 4}, 4, at::kFloat);
  at::Tensor angles = at::cat({half, half}, -1);
  auto y = apply_rope_positions(qkv, angles.cos(), angles.sin(), {4, false, false});
  ASSERT_OK(y);
  at::Tensor g = seeded({8, 3, 2, 8}, 5, at::kFloat);
  y->backward(g);
  auto want = apply_rope_positions(g, angles.cos(), angles.sin(), {4, true, false});
  ASSERT_OK(want);
  EXPECT_TRUE(same_bits(qkv.grad(), *want));

  at::Tensor tracked = angles.cos().requires_grad_();
  auto y2 = apply_rope_positions(qkv, tracked, angles.sin(), {4, false, false});
  ASSERT_OK(y2);
  EXPECT_THROW(y2->sum().backward(), std::exception);
}

}  // namespace
}  // namespace tavro::kernels

namespace tavro::kernels {
namespace {

TEST(RaggedRopeTable, GathersPositionsPerSegment) {
  at::Tensor cos = at::arange(128 * 4, at::kFloat).reshape({128, 4});
  at::Tensor sin = -cos;
  auto t = gather_ragged_rope_table(cos, sin, {3, 2});
  ASSERT_OK(t);
  EXPECT_EQ(t->total, 5u);
  EXPECT_TRUE(at::equal(t->cos, cos.index_select(0, at::tensor({0, 1, 2, 0, 1}))));
  EXPECT_TRUE(at::equal(t->sin, sin.index_select(0, at::tensor({0, 1, 2, 0, 1}))));
  EXPECT_OK(gather_ragged_rope_table(cos, sin, {128}));
  struct Case {
    std::string name;
    Result<RaggedRopeTables> result;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"zero segment", gather_ragged_rope_table(cos, sin, {3, 0, 2}),
       "rope_positions_fused: segment 1 has length 0"},
      {"period", gather_ragged_rope_table(cos, sin, {129}),
       "rope_positions_fused: a derived position (128) exceeds cos_base's own period (128)"},
      {"zero width", gather_ragged_rope_table(at::zeros({128, 0}), at::zeros({128, 4}), {1}),
       "rope_positions_fused: cos_base's last dimension (head_dim) is 0"},
      {"shapes", gather_ragged_rope_table(at::zeros({128, 64}), at::zeros({128, 32}), {1}),
       "rope_positions_fused: shape mismatch, lhs: [128, 64], rhs: [128, 32]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_text(c.result).rfind(c.prefix, 0), 0u)
        << c.name << ": " << testing::error_text(c.result);
  }
}

}  // namespace
}  // namespace tavro::kernels
