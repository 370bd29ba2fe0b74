// Exact multi-head self-attention over a packed qkv tensor: the fused
// attention block (scores materialised, S <= 4096) and the memory-efficient
// attention (keys visited in chunks with an online softmax). CPU paths and
// their backwards.
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include <torch/csrc/autograd/autograd.h>
#include <torch/csrc/autograd/custom_function.h>

#include "kernels/kernel_error.h"
#include "kernels/ops/cpu_rows.h"
#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kBlock = "attention_block_fused";
constexpr std::string_view kMemEff = "mem_efficient_attention";
constexpr std::int64_t kHeadDim = 64;
constexpr std::int64_t kBlockMaxSeq = 4096;
constexpr std::int64_t kMemEffMaxSeq = 131072;
constexpr std::uint64_t kMinChunk = 512;
constexpr float kBandPenalty = -10000.0f;
constexpr float kMaskedLse = 1e30f;

std::atomic<std::uint64_t> g_max_attention_scores{kDefaultMaxAttentionScores};

struct QkvShape {
  std::int64_t b, s, h, d;
};

QkvShape check_qkv_rank(std::string_view op, const at::Tensor& qkv) {
  if (qkv.dim() != 5 || qkv.size(2) != 3) {
    fail(fmt::format("{}: qkv must be rank 5 [batch, seq, 3, heads, head_dim], got {}", op,
                     dims_text(qkv.sizes())));
  }
  return {qkv.size(0), qkv.size(1), qkv.size(3), qkv.size(4)};
}

QkvShape check_qkv_shape(const at::Tensor& qkv) {
  QkvShape s = check_qkv_rank(kBlock, qkv);
  if (s.d != kHeadDim) {
    fail(fmt::format(
        "{}: head_dim must be exactly {} (see this op's module doc's \"Fixed domain\" section — "
        "the scale fold's bit-exactness depends on it), got {}",
        kBlock, kHeadDim, s.d));
  }
  if (s.s > kBlockMaxSeq) {
    fail(fmt::format(
        "{}: seq={} exceeds MAX_SEQ={} (a conservative validated ceiling, not a hardware limit)",
        kBlock, s.s, kBlockMaxSeq));
  }
  return s;
}

std::pair<std::int64_t, std::int64_t> check_attention_mask_shape(const at::Tensor& mask,
                                                                 std::int64_t b, std::int64_t s) {
  if (mask.dim() != 4 || mask.size(1) != 1 || mask.size(3) != s) {
    fail(fmt::format("{}: mask must be [batch|1, 1, {}|1, {}], got {}", kBlock, s, s,
                     dims_text(mask.sizes())));
  }
  if (mask.size(2) != 1 && mask.size(2) != s) {
    fail(fmt::format("{}: mask's query-row axis must be 1 or seq={}, got {}", kBlock, s,
                     mask.size(2)));
  }
  if (mask.size(0) != 1 && mask.size(0) != b) {
    fail(fmt::format("{}: mask's leading axis must be 1 or batch={}, got {}", kBlock, b,
                     mask.size(0)));
  }
  return {mask.size(0), mask.size(2)};
}

std::int64_t check_rope_pack_shape(std::string_view op, const at::Tensor& rope, std::int64_t s,
                                   std::int64_t d) {
  if (rope.dim() != 5 || rope.size(0) != 2 || rope.size(1) != 1 || rope.size(2) != 1 ||
      rope.size(4) != d) {
    fail(fmt::format("{}: rope_pack must be [2, 1, 1, seq_max, {}], got {}", op, d,
                     dims_text(rope.sizes())));
  }
  if (rope.size(3) < s) {
    fail(fmt::format("{}: rope_pack's seq_max={} must be >= seq={}", op, rope.size(3), s));
  }
  return rope.size(3);
}

// B·H·S·S is formed in 128 bits and compared with the configured bound
// before any score buffer exists: a large batch must be refused, not
// attempted.
void check_score_budget(const QkvShape& s) {
  using U128 = unsigned __int128;
  U128 n = 1;
  bool overflow = false;
  for (std::int64_t f : {s.b, s.h, s.s, s.s}) {
    overflow = overflow || __builtin_mul_overflow(n, static_cast<U128>(f), &n);
  }
  std::uint64_t limit = g_max_attention_scores.load();
  if (overflow || n > limit) {
    std::string count = overflow || (n >> 64) != 0
                            ? std::string("more than 18446744073709551615")
                            : fmt::format("{}", static_cast<std::uint64_t>(n));
    fail(fmt::format(
        "{}: batch={} x heads={} x seq={} x seq={} = {} attention scores exceed the limit of {} "
        "(kernels.max_attention_scores); refused before any buffer is allocated",
        kBlock, s.b, s.h, s.s, s.s, count, limit));
  }
}

// q, k, v of a packed [B, S, 3, H, D] tensor as contiguous [B, H, S, D].
at::Tensor head_plane(const at::Tensor& qkv, std::int64_t k) {
  return qkv.select(2, k).transpose(1, 2).contiguous();
}

// Rotates [B, H, S, D] rows by position s with the rows 0..S-1 of a packed
// table whose sine rows start seq_max rows after the cosine rows.
at::Tensor rotate_rows(const at::Tensor& x, const float* table, std::int64_t seq_max) {
  std::int64_t s = x.size(2), d = x.size(3);
  at::Tensor out = at::empty_like(x);
  rows::rope<F32Type>(x.data_ptr<float>(), table, table + seq_max * d, 1.0f,
                      static_cast<std::size_t>(x.numel() / d), static_cast<std::size_t>(s),
                      static_cast<std::size_t>(d), out.data_ptr<float>());
  return out;
}

at::Tensor checked_bmm(std::string_view op, const at::Tensor& a, const at::Tensor& b) {
  at::Tensor out = at::bmm(a, b);
  if (out.scalar_type() != at::kFloat) {
    fail(fmt::format("{}: internal matmul returned a non-F32 storage for an F32 input", op));
  }
  return out;
}

at::Tensor attention_block_cpu(const at::Tensor& qkv, const at::Tensor& rope_pack,
                               const at::Tensor& mask, float scale, bool zero_rows, bool use_rope) {
  require_cpu(kBlock, qkv);
  QkvShape s = check_qkv_shape(qkv);
  auto [mb, mq] = check_attention_mask_shape(mask, s.b, s.s);
  if (mask.scalar_type() != qkv.scalar_type()) {
    fail_dtype_mismatch(kBlock, qkv.scalar_type(), mask.scalar_type());
  }
  if (use_rope && rope_pack.scalar_type() != qkv.scalar_type()) {
    fail_dtype_mismatch(kBlock, qkv.scalar_type(), rope_pack.scalar_type());
  }
  if (qkv.scalar_type() != at::kFloat) fail_unsupported_dtype(kBlock, qkv.scalar_type());
  check_score_budget(s);
  require_contiguous(kBlock, qkv);
  require_contiguous(kBlock, mask);
  std::int64_t seq_max = 0;
  if (use_rope) {
    seq_max = check_rope_pack_shape(kBlock, rope_pack, s.s, s.d);
    require_contiguous(kBlock, rope_pack);
  }
  std::int64_t n = s.b * s.h;
  at::Tensor q = head_plane(qkv, 0), k = head_plane(qkv, 1), v = head_plane(qkv, 2);
  if (use_rope) {
    q = rotate_rows(q, rope_pack.data_ptr<float>(), seq_max);
    k = rotate_rows(k, rope_pack.data_ptr<float>(), seq_max);
  }
  // An exact power of two: scaling q equals scaling the scores bit for bit.
  q = q * scale;
  at::Tensor scores =
      checked_bmm(kBlock, q.view({n, s.s, s.d}), k.view({n, s.s, s.d}).transpose(1, 2));
  at::Tensor probs = at::empty_like(scores);
  const float* sp = scores.data_ptr<float>();
  const float* mp = mask.data_ptr<float>();
  float* pp = probs.data_ptr<float>();
  std::vector<float> scratch(static_cast<std::size_t>(s.s));
  auto row = static_cast<std::size_t>(s.s);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t r = 0; r < s.s; ++r) {
      std::int64_t mrow = (mb == 1 ? 0 : i / s.h) * mq + (mq == 1 ? 0 : r);
      std::size_t at_row = static_cast<std::size_t>(i * s.s + r) * row;
      rows::softmax<F32Type>(sp + at_row, mp + static_cast<std::size_t>(mrow) * row, 1, row, 1.0f,
                             {}, {}, zero_rows, scratch.data(), pp + at_row);
    }
  }
  at::Tensor context = checked_bmm(kBlock, probs, v.view({n, s.s, s.d}));
  return context.view({s.b, s.h, s.s, s.d}).transpose(1, 2).reshape({s.b, s.s, s.h * s.d});
}

at::Tensor unwrap(Result<at::Tensor> r) {
  if (!r) fail(r.error().display());
  return std::move(*r);
}

// The packed gradient of qkv by recomputing the forward with the fused
// rotary and softmax ops and letting their own backwards run.
at::Tensor attention_block_backward(const at::Tensor& qkv, const at::Tensor& rope_pack,
                                    const at::Tensor& mask, const at::Tensor& dy, float scale,
                                    bool zero_rows, bool use_rope) {
  c10::AutoGradMode enable(true);
  at::Tensor x = qkv.detach().requires_grad_(true);
  std::int64_t s = qkv.size(1);
  at::Tensor q = x.select(2, 0).transpose(1, 2).contiguous();
  at::Tensor k = x.select(2, 1).transpose(1, 2).contiguous();
  at::Tensor v = x.select(2, 2).transpose(1, 2).contiguous();
  if (use_rope) {
    at::Tensor cos = rope_pack.detach()[0][0][0].narrow(0, 0, s).contiguous();
    at::Tensor sin = rope_pack.detach()[1][0][0].narrow(0, 0, s).contiguous();
    q = unwrap(apply_rope(q, cos, sin, false));
    k = unwrap(apply_rope(k, cos, sin, false));
  }
  at::Tensor scores = at::matmul(q * scale, k.transpose(-1, -2)).contiguous();
  at::Tensor probs = unwrap(apply_softmax(scores, mask.detach(), zero_rows));
  at::Tensor context = at::matmul(probs, v).transpose(1, 2).reshape(dy.sizes());
  return torch::autograd::grad({context}, {x}, {dy})[0];
}

struct AttentionBlockFn : torch::autograd::Function<AttentionBlockFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& qkv,
                            const at::Tensor& rope_pack, const at::Tensor& mask, double scale,
                            bool zero_rows, bool use_rope) {
    ctx->save_for_backward({qkv, rope_pack, mask});
    ctx->saved_data["scale"] = scale;
    ctx->saved_data["zero"] = zero_rows;
    ctx->saved_data["rope"] = use_rope;
    return attention_block_cpu(qkv, rope_pack, mask, static_cast<float>(scale), zero_rows,
                               use_rope);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    if (ctx->needs_input_grad(1) || ctx->needs_input_grad(2)) {
      fail(fmt::format(
          "{}: this op computes no gradient for the RoPE table or the mask — refused rather than "
          "answered with a silently missing gradient: rope_pack and the mask must never be "
          "trainable variables or derived from one",
          kBlock));
    }
    auto saved = ctx->get_saved_variables();
    at::Tensor dqkv = attention_block_backward(
        saved[0], saved[1], saved[2], grads[0].contiguous(),
        static_cast<float>(ctx->saved_data["scale"].toDouble()), ctx->saved_data["zero"].toBool(),
        ctx->saved_data["rope"].toBool());
    return {dqkv, at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

// --- memory-efficient attention ----------------------------------------------

struct MemEffInputs {
  QkvShape s;
  std::int64_t mb;
  std::int64_t seq_max;
};

MemEffInputs check_mem_efficient(const at::Tensor& qkv, const at::Tensor& rope_pack,
                                 const at::Tensor& key_mask, bool rope) {
  QkvShape s = check_qkv_rank(kMemEff, qkv);
  if (s.s > kMemEffMaxSeq) {
    fail(fmt::format(
        "{}: seq={} exceeds MAX_SEQ={} (a conservative validated ceiling, not a hardware limit)",
        kMemEff, s.s, kMemEffMaxSeq));
  }
  if (rope && s.d % 2 != 0) {
    fail(fmt::format(
        "{}: head_dim={} must be even when rope=true (rotate-half splits it into two equal halves "
        "— this op's own cpu_fwd row math, and RopeFused's own domain check, both depend on it); "
        "head_dim is otherwise unconstrained (module doc)",
        kMemEff, s.d));
  }
  if (key_mask.dim() != 4 || key_mask.size(1) != 1 || key_mask.size(2) != 1 ||
      key_mask.size(3) != s.s) {
    fail(
        fmt::format("{}: key_mask must be [batch|1, 1, 1, {}] (padding-only — the band is separate "
                    "construction data via half_window, not part of this mask), got {}",
                    kMemEff, s.s, dims_text(key_mask.sizes())));
  }
  if (key_mask.size(0) != 1 && key_mask.size(0) != s.b) {
    fail(fmt::format("{}: key_mask's leading axis must be 1 or batch={}, got {}", kMemEff, s.b,
                     key_mask.size(0)));
  }
  if (key_mask.scalar_type() != qkv.scalar_type()) {
    fail_dtype_mismatch(kMemEff, qkv.scalar_type(), key_mask.scalar_type());
  }
  if (rope && rope_pack.scalar_type() != qkv.scalar_type()) {
    fail_dtype_mismatch(kMemEff, qkv.scalar_type(), rope_pack.scalar_type());
  }
  if (qkv.scalar_type() != at::kFloat) fail_unsupported_dtype(kMemEff, qkv.scalar_type());
  require_contiguous(kMemEff, qkv);
  require_contiguous(kMemEff, key_mask);
  std::int64_t seq_max = 0;
  if (rope) {
    seq_max = check_rope_pack_shape(kMemEff, rope_pack, s.s, s.d);
    require_contiguous(kMemEff, rope_pack);
  }
  return {s, key_mask.size(0), seq_max};
}

struct MemEffResult {
  at::Tensor out;
  at::Tensor lse;
};

MemEffResult mem_efficient_attention_cpu(const at::Tensor& qkv, const at::Tensor& rope_pack,
                                         const at::Tensor& key_mask,
                                         const MemEfficientAttention& op) {
  require_cpu(kMemEff, qkv);
  MemEffInputs in = check_mem_efficient(qkv, rope_pack, key_mask, op.rope);
  auto [b_, s_, h_, d_] = in.s;
  std::int64_t n = b_ * h_;
  at::Tensor q = head_plane(qkv, 0), k = head_plane(qkv, 1), v = head_plane(qkv, 2);
  if (op.rope) {
    q = rotate_rows(q, rope_pack.data_ptr<float>(), in.seq_max);
    k = rotate_rows(k, rope_pack.data_ptr<float>(), in.seq_max);
  }
  q = (q * op.scale).contiguous();
  auto S = static_cast<std::size_t>(s_), D = static_cast<std::size_t>(d_);
  auto N = static_cast<std::size_t>(n);
  std::vector<float> m(N * S, -std::numeric_limits<float>::infinity()), l(N * S, 0.0f);
  std::vector<float> acc(N * S * D, 0.0f);
  std::vector<float> rmax(static_cast<std::size_t>(b_) * S,
                          -std::numeric_limits<float>::infinity());
  const float* mask = key_mask.data_ptr<float>();
  const float* vp = v.data_ptr<float>();
  auto chunk = static_cast<std::int64_t>(op.chunk);
  std::vector<float> xrow;
  for (std::int64_t c0 = 0; c0 < s_; c0 += chunk) {
    std::int64_t len = std::min(chunk, s_ - c0);
    at::Tensor kc = k.narrow(2, c0, len).reshape({n, len, d_});
    at::Tensor scores = checked_bmm(kMemEff, q.view({n, s_, d_}), kc.transpose(1, 2)).contiguous();
    const float* sc = scores.data_ptr<float>();
    xrow.resize(static_cast<std::size_t>(len));
    for (std::int64_t hb = 0; hb < n; ++hb) {
      std::int64_t b = hb / h_, h = hb % h_;
      const float* mrow = mask + (in.mb == 1 ? 0 : b) * s_;
      for (std::int64_t i = 0; i < s_; ++i) {
        auto row = static_cast<std::size_t>(hb * s_ + i);
        float c = -std::numeric_limits<float>::infinity();
        for (std::int64_t jj = 0; jj < len; ++jj) {
          std::int64_t j = c0 + jj;
          float bias = mrow[j];
          if (op.half_window && static_cast<std::uint64_t>(std::llabs(i - j)) > *op.half_window) {
            bias = bias + kBandPenalty;
          }
          float x = sc[row * static_cast<std::size_t>(len) + static_cast<std::size_t>(jj)] + bias;
          xrow[static_cast<std::size_t>(jj)] = x;
          float& rm = rmax[static_cast<std::size_t>(b * s_ + i)];
          if (h == 0 && bias > rm) rm = bias;
          if (x > c) c = x;
        }
        float m_new = c > m[row] ? c : m[row];
        float alpha = std::exp(m[row] - m_new);
        float* arow = acc.data() + row * D;
        for (std::size_t d = 0; d < D; ++d) arow[d] = arow[d] * alpha;
        float sum = 0.0f;
        for (std::int64_t jj = 0; jj < len; ++jj) {
          float p = std::exp(xrow[static_cast<std::size_t>(jj)] - m_new);
          const float* vrow = vp + (static_cast<std::size_t>(hb * s_ + c0 + jj)) * D;
          for (std::size_t d = 0; d < D; ++d) arow[d] = arow[d] + p * vrow[d];
          sum = sum + p;
        }
        l[row] = sum + alpha * l[row];
        m[row] = m_new;
      }
    }
  }
  at::Tensor out = at::zeros({b_, h_, s_, d_}, qkv.options());
  at::Tensor lse = at::zeros({b_, h_, s_}, qkv.options());
  float* op_ = out.data_ptr<float>();
  float* lp = lse.data_ptr<float>();
  for (std::size_t row = 0; row < N * S; ++row) {
    std::size_t b = row / (S * static_cast<std::size_t>(h_)), i = row % S;
    if (op.zero_fully_masked_rows && rmax[b * S + i] < 0.0f) {
      lp[row] = kMaskedLse;
      continue;
    }
    for (std::size_t d = 0; d < D; ++d) op_[row * D + d] = acc[row * D + d] / l[row];
    lp[row] = std::log(l[row]) + m[row];
  }
  return {out.transpose(1, 2).reshape({b_, s_, h_ * d_}), lse};
}

at::Tensor mem_efficient_backward(const at::Tensor& qkv, const at::Tensor& rope_pack,
                                  const at::Tensor& key_mask, const at::Tensor& out,
                                  const at::Tensor& grad, const at::Tensor& lse,
                                  const MemEfficientAttention& op) {
  std::int64_t b = qkv.size(0), s = qkv.size(1), h = qkv.size(3), d = qkv.size(4);
  if (b == 0 || s == 0 || h == 0) return at::zeros(qkv.sizes(), qkv.options());
  at::Tensor x = qkv.detach().to(at::kFloat);
  at::Tensor q = x.select(2, 0).transpose(1, 2).contiguous();
  at::Tensor k = x.select(2, 1).transpose(1, 2).contiguous();
  at::Tensor v = x.select(2, 2).transpose(1, 2).contiguous();
  at::Tensor cos, sin;
  if (op.rope) {
    at::Tensor r = rope_pack.detach().to(at::kFloat);
    cos = r[0][0][0].narrow(0, 0, s).contiguous();
    sin = r[1][0][0].narrow(0, 0, s).contiguous();
    q = unwrap(apply_rope(q, cos, sin, false));
    k = unwrap(apply_rope(k, cos, sin, false));
  }
  at::Tensor qs = (q * op.scale).contiguous();
  at::Tensor o = out.detach().to(at::kFloat).reshape({b, s, h, d}).transpose(1, 2).contiguous();
  at::Tensor dout = grad.detach().to(at::kFloat).reshape({b, s, h, d}).transpose(1, 2).contiguous();
  at::Tensor dv_row = (o * dout).sum(-1, true);
  at::Tensor lse4 = lse.reshape({b, h, s, 1});
  at::Tensor mask32 = key_mask.detach().to(at::kFloat);
  at::Tensor dq = at::zeros({b, h, s, d});
  std::vector<at::Tensor> dk_chunks, dv_chunks;
  auto chunk = static_cast<std::int64_t>(op.chunk);
  for (std::int64_t c0 = 0; c0 < s; c0 += chunk) {
    std::int64_t len = std::min(chunk, s - c0);
    at::Tensor kc = k.narrow(2, c0, len).contiguous();
    at::Tensor vc = v.narrow(2, c0, len).contiguous();
    at::Tensor xs = at::matmul(qs, kc.transpose(-1, -2)) + mask32.narrow(3, c0, len);
    if (op.half_window) {
      at::Tensor qi = at::arange(s).unsqueeze(1), kj = at::arange(c0, c0 + len).unsqueeze(0);
      at::Tensor far = (qi - kj).abs() > static_cast<std::int64_t>(*op.half_window);
      xs = xs + far.to(at::kFloat) * kBandPenalty;
    }
    at::Tensor p = (xs - lse4).exp();
    dv_chunks.push_back(at::matmul(p.transpose(-1, -2), dout));
    at::Tensor dp = at::matmul(dout, vc.transpose(-1, -2));
    at::Tensor ds = p * (dp - dv_row);
    dq = dq + at::matmul(ds, kc);
    dk_chunks.push_back(at::matmul(ds.transpose(-1, -2), qs).contiguous());
  }
  at::Tensor dk = at::cat(dk_chunks, 2), dvv = at::cat(dv_chunks, 2);
  dq = dq * op.scale;
  if (op.rope) {
    dq = unwrap(apply_rope(dq.contiguous(), cos, sin, true));
    dk = unwrap(apply_rope(dk, cos, sin, true));
  }
  auto packed = [&](const at::Tensor& t) {
    return t.transpose(1, 2).contiguous().reshape({b, s, 1, h, d});
  };
  return at::cat({packed(dq), packed(dk), packed(dvv)}, 2).to(qkv.scalar_type());
}

struct MemEffFn : torch::autograd::Function<MemEffFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& qkv,
                            const at::Tensor& rope_pack, const at::Tensor& key_mask,
                            std::int64_t half_window, std::int64_t chunk, double scale,
                            bool zero_rows, bool rope) {
    MemEfficientAttention op = record(half_window, chunk, scale, zero_rows, rope);
    MemEffResult r = mem_efficient_attention_cpu(qkv, rope_pack, key_mask, op);
    ctx->save_for_backward({qkv, rope_pack, key_mask, r.out, r.lse});
    ctx->saved_data["hw"] = half_window;
    ctx->saved_data["chunk"] = chunk;
    ctx->saved_data["scale"] = scale;
    ctx->saved_data["zero"] = zero_rows;
    ctx->saved_data["rope"] = rope;
    return r.out;
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    if (ctx->needs_input_grad(1) || ctx->needs_input_grad(2)) {
      fail(fmt::format(
          "{}: this op computes no gradient for the RoPE table or the key mask — asserted here "
          "rather than silently returning None: rope_pack/mask must never be tracked (never a "
          "variable, never downstream of one)",
          kMemEff));
    }
    auto sv = ctx->get_saved_variables();
    MemEfficientAttention op =
        record(ctx->saved_data["hw"].toInt(), ctx->saved_data["chunk"].toInt(),
               ctx->saved_data["scale"].toDouble(), ctx->saved_data["zero"].toBool(),
               ctx->saved_data["rope"].toBool());
    at::Tensor dqkv = mem_efficient_backward(sv[0], sv[1], sv[2], sv[3], grads[0], sv[4], op);
    return {dqkv,         at::Tensor(), at::Tensor(), at::Tensor(),
            at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
  static MemEfficientAttention record(std::int64_t hw, std::int64_t chunk, double scale,
                                      bool zero_rows, bool rope) {
    std::optional<std::uint64_t> half_window;
    if (hw >= 0) half_window = static_cast<std::uint64_t>(hw);
    return {half_window, static_cast<std::uint64_t>(chunk), static_cast<float>(scale), zero_rows,
            rope};
  }
};

}  // namespace

void set_max_attention_scores(std::uint64_t limit) {
  g_max_attention_scores.store(limit);
}
std::uint64_t max_attention_scores() {
  return g_max_attention_scores.load();
}

Result<AttentionBlockFused> attention_block_scale(float scale, bool zero_fully_masked_rows,
                                                  bool use_rope) {
  if (!std::isfinite(scale) || !(scale > 0.0f)) {
    return std::unexpected(TavroError(TavroError::Other{
        fmt::format("attention_block_fused: scale must be finite and strictly positive (matching "
                    "SoftmaxLastDimFused::with_scale's identical domain), got {}",
                    format_f32_plain(scale))}));
  }
  std::uint32_t mantissa = std::bit_cast<std::uint32_t>(scale) & 0x007FFFFFu;
  if (mantissa != 0) {
    return std::unexpected(TavroError(TavroError::Other{fmt::format(
        "attention_block_fused: scale must be an EXACT power of two (nonzero mantissa bits: "
        "{:#x}) — the fold-scale-into-Q bit-exactness argument (module doc's \"Fixed domain\" "
        "section) depends on it; got {}",
        mantissa, format_f32_plain(scale))}));
  }
  return AttentionBlockFused{scale, zero_fully_masked_rows, use_rope};
}

Result<at::Tensor> apply_attention_block(const at::Tensor& qkv, const at::Tensor& rope_pack,
                                         const at::Tensor& mask, const AttentionBlockFused& op) {
  return guarded([&] {
    // Without rotary the table is never read; the autograd machinery takes
    // no undefined inputs.
    return AttentionBlockFn::apply(qkv, rope_pack.defined() ? rope_pack : at::empty({0}), mask,
                                   static_cast<double>(op.scale), op.zero_fully_masked_rows,
                                   op.use_rope);
  });
}

Result<MemEfficientAttention> make_mem_efficient_attention(bool zero_fully_masked_rows, bool rope,
                                                           std::optional<std::uint64_t> half_window,
                                                           std::uint64_t chunk, float scale) {
  if (!std::isfinite(scale) || !(scale > 0.0f)) {
    return std::unexpected(TavroError(TavroError::Other{
        fmt::format("mem_efficient_attention: scale must be finite and strictly positive, got {}",
                    format_f32_plain(scale))}));
  }
  if (chunk < kMinChunk) {
    return std::unexpected(TavroError(TavroError::Other{fmt::format(
        "mem_efficient_attention: chunk must be >= MIN_CHUNK ({}) — see MIN_CHUNK's own doc for "
        "the launch-count argument; got {}",
        kMinChunk, chunk)}));
  }
  // Record fields are carried through autograd as signed integers.
  if (chunk > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      (half_window &&
       *half_window > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return std::unexpected(TavroError(TavroError::Other{
        "mem_efficient_attention: chunk and half_window must fit a signed 64-bit value"}));
  }
  return MemEfficientAttention{half_window, chunk, scale, zero_fully_masked_rows, rope};
}

Result<at::Tensor> apply_mem_efficient_attention(const at::Tensor& qkv, const at::Tensor& rope_pack,
                                                 const at::Tensor& key_mask,
                                                 const MemEfficientAttention& op) {
  return guarded([&] {
    std::int64_t hw = op.half_window ? static_cast<std::int64_t>(*op.half_window) : -1;
    return MemEffFn::apply(qkv, rope_pack.defined() ? rope_pack : at::empty({0}), key_mask, hw,
                           static_cast<std::int64_t>(op.chunk), static_cast<double>(op.scale),
                           op.zero_fully_masked_rows, op.rope);
  });
}

}  // namespace tavro::kernels
