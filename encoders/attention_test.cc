#include "encoders/attention.h"

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoders/testing/torch_reference.h"
#include "kernels/ops/ops.h"
#include "tests/support/assert_ok.h"

namespace tavro::encoders {
namespace {

double max_abs_diff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

// The cascade over dtype, head width, sequence length and mask shape: the
// path, each step's reason and the counters it moved.
TEST(AttentionCascade, PathsReasonsAndCounters) {
  struct Case {
    at::ScalarType dtype;
    std::int64_t head_dim;
    std::int64_t seq;
    bool square_mask;  // [B, 1, S, S] instead of [B or 1, 1, 1, S]
    AttentionPath path;
    std::string_view mem_reason;
    std::string_view block_reason;
  };
  const Case cases[] = {
      // The walk holds, but the CPU does not ask for the fused block.
      {at::kFloat, 64, 1, false, AttentionPath::Eager, "seq_within_attention_block_max_seq",
       "domain_ok"},
      {at::kFloat, 64, 4096, false, AttentionPath::Eager, "seq_within_attention_block_max_seq",
       "domain_ok"},
      {at::kFloat, 64, 4097, false, AttentionPath::MemEfficient, "domain_ok", ""},
      {at::kFloat, 64, 131073, false, AttentionPath::Eager, "seq_within_mem_efficient_max_seq",
       "seq_within_attention_block_max_seq"},
      {at::kFloat, 32, 16, false, AttentionPath::Eager, "seq_within_attention_block_max_seq",
       "head_dim_is_attention_block_fixed_head_dim"},
      {at::kFloat, 32, 4097, false, AttentionPath::MemEfficient, "domain_ok", ""},
      {at::kFloat, 64, 16, true, AttentionPath::Eager, "seq_within_attention_block_max_seq",
       "mask_shape_batch_or_one_1_1_seq"},
      {at::kHalf, 64, 16, false, AttentionPath::Eager, "dtype_f32_only_on_cpu",
       "dtype_f32_matching_between_qkv_and_mask_on_cpu"},
      {at::kHalf, 32, 4097, false, AttentionPath::Eager, "dtype_f32_only_on_cpu",
       "dtype_f32_matching_between_qkv_and_mask_on_cpu"},
  };
  auto& block = kernels::op_counters("attention_block_fused");
  auto& mem = kernels::flash_counters("mem_efficient_attention");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} head {} seq {} square {}", c10::toString(c.dtype), c.head_dim,
                             c.seq, c.square_mask));
    std::int64_t heads = 1;
    at::Tensor qkv =
        at::empty({1, c.seq, 3 * heads * c.head_dim}, at::TensorOptions().dtype(c.dtype));
    at::Tensor mask = c.square_mask ? at::zeros({1, 1, c.seq, c.seq}, c.dtype)
                                    : at::zeros({1, 1, 1, c.seq}, c.dtype);
    CascadeStep step = mem_efficient_predicates(qkv, c.seq, false);
    EXPECT_EQ(step.reason, c.mem_reason);
    if (c.path == AttentionPath::MemEfficient) {
      EXPECT_EQ(step.outcome, kernels::PredicateOutcome::Holds);
      continue;  // computed below at a size the test can afford
    }
    PredicateResult walk = attention_block_predicates(qkv, c.seq, c.head_dim, mask, false, {});
    EXPECT_EQ(walk.reason, c.block_reason);
    // The CPU has no 16-bit matrix product: the 16-bit rows stop at the walk.
    if (c.seq > 4096 || c.dtype != at::kFloat) continue;
    qkv.normal_();
    std::uint64_t block_fused = block.fused.load(), block_fallback = block.fallback.load();
    std::uint64_t mem_fallback = mem.fallback.load();
    AttentionTrace trace;
    auto out = encoder_attention(qkv, heads, mask, 0, &trace);
    ASSERT_OK(out);
    EXPECT_EQ(trace.path, c.path);
    EXPECT_EQ(mem.fallback.load() - mem_fallback, 1u);
    EXPECT_EQ(block.fused.load(), block_fused);
    EXPECT_EQ(block.fallback.load(), block_fallback);
  }
  // A [1, 1, 1, S] mask passes the shape check for any batch.
  at::Tensor qkv = at::zeros({5, 8, 192});
  EXPECT_TRUE(attention_block_predicates(qkv, 8, 64, at::zeros({1, 1, 1, 8}), false, {}).passed);
  EXPECT_EQ(attention_block_predicates(qkv, 8, 64, at::zeros({1, 1, 1, 8}), true, {}).reason,
            "local_mask_present");
}

// Every path against python3-torch softmax(q k^T / sqrt(d) + mask) v.
TEST(AttentionCascade, EveryPathMatchesTorch) {
  struct Case {
    std::int64_t batch, seq, heads, head_dim;
    bool per_row_mask;
    AttentionPath path;
  };
  const Case cases[] = {
      {2, 7, 3, 64, true, AttentionPath::Eager},
      {2, 7, 2, 32, false, AttentionPath::Eager},
      {1, 4097, 1, 64, false, AttentionPath::MemEfficient},
  };
  at::manual_seed(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("path {}", to_string(c.path)));
    at::Tensor qkv = at::randn({c.batch, c.seq, 3 * c.heads * c.head_dim});
    at::Tensor keep = at::ones({c.per_row_mask ? c.batch : 1, c.seq});
    keep.select(1, c.seq - 1).fill_(0);
    if (c.per_row_mask) keep[0].narrow(0, 2, 3).fill_(0);
    at::Tensor mask = (keep * 10000 - 10000).reshape({keep.size(0), 1, 1, c.seq});
    AttentionTrace trace;
    auto out = encoder_attention(qkv, c.heads, mask, 0, &trace);
    ASSERT_OK(out);
    EXPECT_EQ(trace.path, c.path);
    auto ref = testing::torch_reference(
        "attention", {{"qkv", qkv}, {"mask", mask}, {"heads", at::full({1}, c.heads)}});
    ASSERT_EQ(ref.count("out"), 1u);
    EXPECT_LT(max_abs_diff(*out, ref.at("out")), 1e-5);
    if (c.head_dim == 64 && c.seq <= 4096) {
      // The fused block, which the CPU does not ask for, agrees too.
      auto op = kernels::attention_block_scale(0.125f, false, false);
      ASSERT_OK(op);
      auto block = kernels::apply_attention_block(
          qkv.reshape({c.batch, c.seq, 3, c.heads, c.head_dim}), at::empty({0}), mask, *op);
      ASSERT_OK(block);
      EXPECT_LT(max_abs_diff(*block, ref.at("out")), 1e-5);
    }
  }
}

TEST(AttentionCascade, EagerScoresAreBoundedBeforeAllocation) {
  // 64 x 16 x 4096 x 4096 scores: 68 GB of f32. The input is a broadcast
  // view, so only a refusal before any allocation lets this test pass.
  at::Tensor qkv = at::zeros({1, 1, 1}).expand({64, 4096, 3 * 16 * 32});
  auto refused =
      eager_attention(qkv, 64, 4096, 16, 32, at::zeros({1, 1, 1, 4096}), {}, nullptr, false, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Configuration: eager_attention: batch=64 x heads=16 x seq=4096 x seq=4096 = "
            "17179869184 attention scores exceed the limit of 4294967295 "
            "(kernels.max_attention_scores); refused before any buffer is allocated");
  auto local = eager_attention(at::zeros({1, 2, 192}), 1, 2, 1, 64, at::zeros({1, 1, 1, 2}), {},
                               nullptr, true, 0);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().display(),
            "Configuration: local-attention layer reached without a sliding-window band");
}

TEST(MaskedSoftmax, FusedAndEagerAgree) {
  at::Tensor scores = at::randn({2, 3, 5});
  at::Tensor mask = at::zeros({1, 1, 5});
  auto& counters = kernels::op_counters("softmax_last_dim_fused");
  std::uint64_t fused = counters.fused.load(), fallback = counters.fallback.load();
  auto a = masked_softmax(scores, mask, 8.0, 0);
  ASSERT_OK(a);
  auto b = masked_softmax(scores.reshape({1, 1, 2, 3, 5}), mask, 8.0, 0);
  ASSERT_OK(b);
  EXPECT_EQ(counters.fused.load(), fused) << "the CPU asks no admission";
  EXPECT_EQ(counters.fallback.load(), fallback);
  // The fused kernel and the kernel layer's eager form give the same
  // probabilities.
  auto op = kernels::SoftmaxLastDimFused::with_scale(0.125f, false);
  ASSERT_TRUE(op.has_value());
  auto fused_y = kernels::apply_softmax_scaled(scores, mask, *op);
  ASSERT_OK(fused_y);
  EXPECT_LT(max_abs_diff(*a, *fused_y), 1e-6);
  EXPECT_LT(max_abs_diff(*a, b->reshape({2, 3, 5})), 1e-6);
  EXPECT_LT(max_abs_diff(*a, at::softmax(scores / 8.0, -1)), 1e-6);
  // A fully masked row with the zeroing flag comes back as zeros.
  auto zeroed = masked_softmax(scores, at::full({1, 1, 5}, -1e30), 8.0, 1);
  ASSERT_OK(zeroed);
  EXPECT_EQ(zeroed->abs().sum().item<float>(), 0.0f);
}

TEST(CastAttentionMasks, CombinesTheBandInTheMasksDtype) {
  at::Tensor mask = at::zeros({2, 1, 1, 4});
  at::Tensor band = at::full({1, 1, 4, 4}, -1.0);
  auto masks = cast_attention_masks(mask, band, at::kHalf);
  ASSERT_OK(masks);
  EXPECT_EQ(masks->mask.scalar_type(), at::kHalf);
  ASSERT_TRUE(masks->local_mask.has_value());
  EXPECT_EQ(masks->local_mask->sizes(), (std::vector<std::int64_t>{2, 1, 4, 4}));
  auto none = cast_attention_masks(mask, std::nullopt, at::kFloat);
  ASSERT_OK(none);
  EXPECT_FALSE(none->local_mask.has_value());
  at::Tensor t = at::randn({3, 4}).t();
  auto product = contiguous_matmul(t, at::randn({3, 2}));
  ASSERT_OK(product);
  EXPECT_EQ(product->sizes(), (std::vector<std::int64_t>{4, 2}));
}

}  // namespace
}  // namespace tavro::encoders
