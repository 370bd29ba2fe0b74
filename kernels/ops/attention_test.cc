#include <atomic>
#include <cmath>

#include <c10/core/CPUAllocator.h>
#include <gtest/gtest.h>
#include <torch/csrc/autograd/autograd.h>

#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "tests/support/assert_ok.h"

namespace tavro::kernels {
namespace {

using testing::seeded;

// Plain softmax attention in double: q, k rotated by position (rotate-half),
// scores scaled, bias added, softmax over keys, weighted values, heads packed.
at::Tensor plain_attention(const at::Tensor& qkv, const std::optional<at::Tensor>& rope_pack,
                           const at::Tensor& bias, double scale) {
  at::Tensor x = qkv.to(at::kDouble);
  std::int64_t b = x.size(0), s = x.size(1), h = x.size(3), d = x.size(4);
  at::Tensor q = x.select(2, 0).transpose(1, 2), k = x.select(2, 1).transpose(1, 2);
  at::Tensor v = x.select(2, 2).transpose(1, 2);
  if (rope_pack) {
    at::Tensor cos = (*rope_pack)[0][0][0].narrow(0, 0, s).to(at::kDouble);
    at::Tensor sin = (*rope_pack)[1][0][0].narrow(0, 0, s).to(at::kDouble);
    auto rot = [&](const at::Tensor& t) {
      auto halves = t.chunk(2, -1);
      return t * cos + at::cat({-halves[1], halves[0]}, -1) * sin;
    };
    q = rot(q);
    k = rot(k);
  }
  at::Tensor p = at::softmax(at::matmul(q, k.transpose(-1, -2)) * scale + bias.to(at::kDouble), -1);
  return at::matmul(p, v).transpose(1, 2).reshape({b, s, h * d});
}

at::Tensor rope_pack_for(std::int64_t seq_max, std::int64_t d, std::uint64_t seed) {
  // Both halves of a row hold the same angles, as a rotary table does.
  at::Tensor half = seeded({seq_max, d / 2}, seed, at::kFloat, 2.0);
  at::Tensor angles = at::cat({half, half}, -1);
  return at::stack({angles.cos(), angles.sin()}).reshape({2, 1, 1, seq_max, d});
}

TEST(AttentionBlock, MatchesPlainAttention) {
  struct Case {
    std::vector<std::int64_t> mask;
    bool rope;
  };
  const Case cases[] = {{{2, 1, 1, 16}, false}, {{1, 1, 16, 16}, true}, {{2, 1, 16, 16}, true}};
  at::Tensor qkv = seeded({2, 16, 3, 4, 64}, 1, at::kFloat);
  at::Tensor rope = rope_pack_for(32, 64, 2);
  for (const auto& c : cases) {
    at::Tensor mask = seeded(c.mask, 3, at::kFloat, 2.0);
    auto op = attention_block_scale(0.125f, false, c.rope);
    ASSERT_OK(op);
    auto y = apply_attention_block(qkv, rope, mask, *op);
    ASSERT_OK(y);
    at::Tensor want = plain_attention(qkv, c.rope ? std::optional(rope) : std::nullopt,
                                      mask.unsqueeze(2).squeeze(2), 0.125);
    EXPECT_TRUE(at::allclose(y->to(at::kDouble), want, 1e-5, 1e-5)) << at::IntArrayRef(c.mask);
  }
}

TEST(AttentionBlock, FullyMaskedQueryRowsGiveZeroContext) {
  at::Tensor qkv = seeded({1, 4, 3, 2, 64}, 4, at::kFloat);
  at::Tensor mask = at::zeros({1, 1, 4, 4});
  mask[0][0][1].fill_(-10000.0f);
  auto zeroed =
      apply_attention_block(qkv, at::Tensor(), mask, *attention_block_scale(0.125f, true, false));
  ASSERT_OK(zeroed);
  EXPECT_TRUE(at::equal((*zeroed)[0][1], at::zeros({128})));
  auto plain =
      apply_attention_block(qkv, at::Tensor(), mask, *attention_block_scale(0.125f, false, false));
  ASSERT_OK(plain);
  EXPECT_FALSE(at::equal((*plain)[0][1], at::zeros({128})));
}

TEST(AttentionBlock, RecordAndShapeRefusals) {
  EXPECT_EQ(testing::error_text(attention_block_scale(0.1f, false, false)),
            "attention_block_fused: scale must be an EXACT power of two (nonzero mantissa bits: "
            "0x4ccccd) — the fold-scale-into-Q bit-exactness argument (module doc's \"Fixed "
            "domain\" section) depends on it; got 0.1");
  for (float bad : {0.0f, -0.125f, INFINITY, NAN}) {
    EXPECT_EQ(testing::error_text(attention_block_scale(bad, false, false))
                  .rfind("attention_block_fused: scale must be finite and strictly positive", 0),
              0u)
        << bad;
  }
  auto op = *attention_block_scale(0.125f, false, false);
  auto rope_op = *attention_block_scale(0.125f, false, true);
  at::Tensor qkv = at::zeros({2, 16, 3, 4, 64});
  at::Tensor mask = at::zeros({2, 1, 1, 16});
  struct Case {
    std::string name;
    Result<at::Tensor> result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"head dim",
       apply_attention_block(at::zeros({1, 4, 3, 2, 32}), at::Tensor(), at::zeros({1, 1, 1, 4}),
                             op),
       "attention_block_fused: head_dim must be exactly 64 (see this op's module doc's \"Fixed "
       "domain\" section — the scale fold's bit-exactness depends on it), got 32"},
      {"seq",
       apply_attention_block(at::zeros({1}).expand({1, 4097, 3, 1, 64}), at::Tensor(),
                             at::zeros({1, 1, 1, 4097}), op),
       "attention_block_fused: seq=4097 exceeds MAX_SEQ=4096 (a conservative validated ceiling, "
       "not a hardware limit)"},
      {"mask heads", apply_attention_block(qkv, at::Tensor(), at::zeros({2, 4, 16, 16}), op),
       "attention_block_fused: mask must be [batch|1, 1, 16|1, 16], got [2, 4, 16, 16]"},
      {"mask rows first", apply_attention_block(qkv, at::Tensor(), at::zeros({3, 1, 5, 16}), op),
       "attention_block_fused: mask's query-row axis must be 1 or seq=16, got 5"},
      {"mask batch", apply_attention_block(qkv, at::Tensor(), at::zeros({3, 1, 1, 16}), op),
       "attention_block_fused: mask's leading axis must be 1 or batch=2, got 3"},
      {"short table", apply_attention_block(qkv, rope_pack_for(8, 64, 1), mask, rope_op),
       "attention_block_fused: rope_pack's seq_max=8 must be >= seq=16"},
      {"bf16",
       apply_attention_block(qkv.to(at::kBFloat16), at::Tensor(), mask.to(at::kBFloat16), op),
       "attention_block_fused: unsupported dtype bf16"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(c.result), c.text) << c.name;
  // Without rotary the table is never looked at.
  EXPECT_OK(apply_attention_block(qkv, at::zeros({3}, at::kHalf).t(), mask, op));
}

// Counts the bytes the tensor library's CPU allocator hands out.
class CountingAllocator final : public c10::Allocator {
 public:
  explicit CountingAllocator(c10::Allocator* base) : base_(base) {}
  c10::DataPtr allocate(size_t n) const override {
    bytes_ += n;
    return base_->allocate(n);
  }
  c10::DeleterFnPtr raw_deleter() const override { return base_->raw_deleter(); }
  std::size_t bytes() const { return bytes_; }

 private:
  c10::Allocator* base_;
  mutable std::atomic<std::size_t> bytes_{0};
};

TEST(AttentionBlock, OversizedScoreMatrixIsRefusedBeforeAnyAllocation) {
  // 64 x 16 x 4096 x 4096 scores (2^34) is far beyond the default bound. The
  // inputs are broadcast views, so they cost nothing either.
  at::Tensor qkv = at::zeros({1}).expand({64, 4096, 3, 16, 64});
  at::Tensor mask = at::zeros({1}).expand({1, 1, 1, 4096});
  auto op = *attention_block_scale(0.125f, false, false);
  static CountingAllocator counting(c10::GetCPUAllocator());
  c10::SetCPUAllocator(&counting, 1);
  std::size_t before = counting.bytes();
  auto y = apply_attention_block(qkv, at::Tensor(), mask, op);
  std::size_t allocated = counting.bytes() - before;
  EXPECT_EQ(testing::error_text(y),
            "attention_block_fused: batch=64 x heads=16 x seq=4096 x seq=4096 = 17179869184 "
            "attention scores exceed the limit of 4294967295 (kernels.max_attention_scores); "
            "refused before any buffer is allocated");
  EXPECT_EQ(allocated, 0u);

  // The bound is a setting: a tighter one refuses a small call too.
  set_max_attention_scores(1000);
  EXPECT_FALSE(apply_attention_block(at::zeros({1, 16, 3, 4, 64}), at::Tensor(),
                                     at::zeros({1, 1, 1, 16}), op));
  set_max_attention_scores(kDefaultMaxAttentionScores);
  EXPECT_OK(apply_attention_block(at::zeros({1, 16, 3, 4, 64}), at::Tensor(),
                                  at::zeros({1, 1, 1, 16}), op));
}

TEST(AttentionBlock, GradientMatchesAutogradOfPlainAttention) {
  at::Tensor qkv = seeded({2, 6, 3, 2, 64}, 5, at::kFloat).requires_grad_();
  at::Tensor rope = rope_pack_for(6, 64, 6);
  at::Tensor mask = seeded({2, 1, 1, 6}, 7, at::kFloat);
  at::Tensor up = seeded({2, 6, 128}, 8, at::kFloat);
  auto y = apply_attention_block(qkv, rope, mask, *attention_block_scale(0.125f, false, true));
  ASSERT_OK(y);
  at::Tensor got = torch::autograd::grad({(*y * up).sum()}, {qkv})[0];
  at::Tensor xd = qkv.detach().to(at::kDouble).requires_grad_();
  at::Tensor want = torch::autograd::grad(
      {(plain_attention(xd, rope, mask, 0.125) * up.to(at::kDouble)).sum()}, {xd})[0];
  EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-4, 1e-5));

  at::Tensor tracked_mask = mask.clone().requires_grad_();
  auto y2 =
      apply_attention_block(qkv, rope, tracked_mask, *attention_block_scale(0.125f, false, true));
  ASSERT_OK(y2);
  try {
    y2->sum().backward();
    FAIL() << "a tracked mask got through";
  } catch (const std::exception& e) {
    EXPECT_NE(
        std::string(e.what()).find(
            "attention_block_fused: this op computes no gradient for the RoPE table or the mask"),
        std::string::npos)
        << e.what();
  }
}

TEST(MemEfficientAttention, EqualsPlainAttentionAcrossChunks) {
  struct Case {
    std::int64_t s;
    std::uint64_t chunk;
    bool rope;
    std::optional<std::uint64_t> half_window;
  };
  const Case cases[] = {{7, 1024, false, std::nullopt},
                        {1200, 512, true, std::nullopt},
                        {5, 512, false, 1},
                        {600, 512, true, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "S " << c.s << " chunk " << c.chunk);
    at::Tensor qkv = seeded({2, c.s, 3, 2, 8}, 9, at::kFloat);
    at::Tensor rope = rope_pack_for(c.s, 8, 10);
    at::Tensor mask = seeded({2, 1, 1, c.s}, 11, at::kFloat);
    auto op = make_mem_efficient_attention(false, c.rope, c.half_window, c.chunk, 0.35f);
    ASSERT_OK(op);
    auto y = apply_mem_efficient_attention(qkv, rope, mask, *op);
    ASSERT_OK(y);
    at::Tensor bias = mask.to(at::kDouble);
    if (c.half_window) {
      at::Tensor i = at::arange(c.s).unsqueeze(1), j = at::arange(c.s).unsqueeze(0);
      bias = bias +
             ((i - j).abs() > static_cast<std::int64_t>(*c.half_window)).to(at::kDouble) * -10000.0;
    }
    at::Tensor want = plain_attention(qkv, c.rope ? std::optional(rope) : std::nullopt, bias,
                                      static_cast<double>(0.35f));
    EXPECT_TRUE(at::allclose(y->to(at::kDouble), want, 1e-4, 1e-5));
  }
}

TEST(MemEfficientAttention, ConstructionAndValidation) {
  EXPECT_EQ(testing::error_text(make_mem_efficient_attention(false, false, {}, 512, 0.0f)),
            "mem_efficient_attention: scale must be finite and strictly positive, got 0");
  EXPECT_EQ(testing::error_text(make_mem_efficient_attention(false, false, {}, 511, 0.125f)),
            "mem_efficient_attention: chunk must be >= MIN_CHUNK (512) — see MIN_CHUNK's own doc "
            "for the launch-count argument; got 511");
  auto op = *make_mem_efficient_attention(false, false, {}, 512, 0.125f);
  EXPECT_EQ(testing::error_text(apply_mem_efficient_attention(
                at::zeros({2, 7, 2, 4, 64}), at::Tensor(), at::zeros({1, 1, 1, 7}), op)),
            "mem_efficient_attention: qkv must be rank 5 [batch, seq, 3, heads, head_dim], got "
            "[2, 7, 2, 4, 64]");
  EXPECT_EQ(testing::error_text(apply_mem_efficient_attention(
                at::zeros({2, 7, 3, 4, 8}), at::Tensor(), at::zeros({3, 1, 1, 7}), op)),
            "mem_efficient_attention: key_mask's leading axis must be 1 or batch=2, got 3");
  auto empty = apply_mem_efficient_attention(at::zeros({2, 0, 3, 4, 8}), at::Tensor(),
                                             at::zeros({1, 1, 1, 0}), op);
  ASSERT_OK(empty);
  EXPECT_EQ(empty->sizes(), at::IntArrayRef({2, 0, 32}));
}

TEST(MemEfficientAttention, FullyMaskedRowsAndGradients) {
  at::Tensor qkv = seeded({2, 9, 3, 2, 8}, 12, at::kFloat).requires_grad_();
  at::Tensor mask = at::zeros({2, 1, 1, 9});
  mask[1].fill_(-10000.0f);
  auto zeroing = *make_mem_efficient_attention(true, false, {}, 512, 0.35f);
  auto y = apply_mem_efficient_attention(qkv, at::Tensor(), mask, zeroing);
  ASSERT_OK(y);
  EXPECT_TRUE(at::equal((*y)[1], at::zeros({9, 16})));
  EXPECT_FALSE(at::equal((*y)[0], at::zeros({9, 16})));

  at::Tensor rope = rope_pack_for(9, 8, 13);
  at::Tensor key_mask = seeded({1, 1, 1, 9}, 14, at::kFloat);
  auto op = *make_mem_efficient_attention(false, true, 3, 512, 0.35f);
  auto out = apply_mem_efficient_attention(qkv, rope, key_mask, op);
  ASSERT_OK(out);
  at::Tensor up = seeded({2, 9, 16}, 15, at::kFloat);
  at::Tensor got = torch::autograd::grad({(*out * up).sum()}, {qkv})[0];
  at::Tensor xd = qkv.detach().to(at::kDouble).requires_grad_();
  at::Tensor i = at::arange(9).unsqueeze(1), j = at::arange(9).unsqueeze(0);
  at::Tensor bias = key_mask.to(at::kDouble) + ((i - j).abs() > 3).to(at::kDouble) * -10000.0;
  at::Tensor want = torch::autograd::grad(
      {(plain_attention(xd, rope, bias, static_cast<double>(0.35f)) * up.to(at::kDouble)).sum()},
      {xd})[0];
  EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1e-4, 1e-5));
}

}  // namespace
}  // namespace tavro::kernels
