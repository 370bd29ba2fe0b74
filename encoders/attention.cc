#include "encoders/attention.h"

#include <cmath>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "kernels/ops/ops.h"

namespace tavro::encoders {

namespace {

constexpr std::int64_t kBlockHeadDim = 64;
constexpr std::int64_t kBlockMaxSeq = 4096;
constexpr std::int64_t kMemEfficientMaxSeq = 131072;
constexpr std::uint64_t kMemEfficientChunk = 1024;

bool is_cuda_or_cpu(const at::Tensor& t) {
  return t.device().is_cpu() || t.device().is_cuda();
}

bool half_family(at::ScalarType t) {
  return t == at::kFloat || t == at::kHalf || t == at::kBFloat16;
}

float inverse_sqrt_scale(std::int64_t head_dim) {
  return 1.0f / std::sqrt(static_cast<float>(head_dim));
}

// On the CPU the fused softmax and the fused attention block measured
// slower than the library's own softmax (as the fused GELU did), so neither
// is asked for there. The library's softmax is the stable one (the row
// maximum subtracted before exponentiating); the row-zeroing flag keeps the
// kernel layer's eager form.
EncoderResult<at::Tensor> cpu_softmax(const at::Tensor& scores, const at::Tensor& mask,
                                      double scale, bool zero_rows) {
  if (zero_rows) {
    auto y = kernels::eager_softmax(scores, mask, scale, true);
    if (!y) return encoder_tensor_error(y.error());
    return *y;
  }
  return guard_encoder([&] {
    at::Tensor z = scores * (1.0 / scale) + mask;
    return at::softmax(z, -1, at::kFloat).to(scores.scalar_type());
  });
}

}  // namespace

std::string_view to_string(AttentionPath path) {
  switch (path) {
    case AttentionPath::Flash: return "flash";
    case AttentionPath::MemEfficient: return "mem_efficient";
    case AttentionPath::Block: return "attention_block";
    case AttentionPath::Eager: return "eager";
  }
  return "eager";
}

PredicateResult attention_block_predicates(const at::Tensor& qkv, std::int64_t seq,
                                           std::int64_t head_dim, const at::Tensor& mask,
                                           bool local,
                                           const std::optional<at::Tensor>& local_mask) {
  auto fail = [](std::string_view reason) { return PredicateResult{false, reason}; };
  if (!is_cuda_or_cpu(qkv)) return fail("device_is_cpu_or_cuda");
  bool cuda = qkv.device().is_cuda();
  at::ScalarType t = qkv.scalar_type();
  bool dtype_ok = t == mask.scalar_type() && (cuda ? half_family(t) : t == at::kFloat);
  if (!dtype_ok) {
    return fail(cuda ? "dtype_f32_bf16_or_f16_matching_between_qkv_and_mask_on_cuda"
                     : "dtype_f32_matching_between_qkv_and_mask_on_cpu");
  }
  if (!qkv.is_contiguous()) return fail("qkv_contiguous");
  if (head_dim != kBlockHeadDim) return fail("head_dim_is_attention_block_fixed_head_dim");
  if (seq < 1 || seq > kBlockMaxSeq) return fail("seq_within_attention_block_max_seq");
  if (!mask.is_contiguous()) return fail("mask_contiguous");
  if (mask.dim() != 4 || mask.size(1) != 1 || mask.size(2) != 1 || mask.size(3) != seq) {
    return fail("mask_shape_batch_or_one_1_1_seq");
  }
  if (local) {
    if (!local_mask) return fail("local_mask_present");
    if (!local_mask->is_contiguous()) return fail("local_mask_contiguous");
    const at::Tensor& m = *local_mask;
    if (m.dim() != 4 || (m.size(0) != 1 && m.size(0) != mask.size(0)) || m.size(1) != 1 ||
        m.size(2) != seq || m.size(3) != seq) {
      return fail("local_mask_shape_batch_or_one_1_seq_seq");
    }
  }
  return PredicateResult{true, kernels::kDomainOk};
}

CascadeStep mem_efficient_predicates(const at::Tensor& qkv, std::int64_t seq, bool flash_holds) {
  using kernels::PredicateOutcome;
  if (flash_holds) return {PredicateOutcome::DomainMiss, "flash_admission_holds"};
  at::ScalarType t = qkv.scalar_type();
  if (qkv.device().is_cuda()) {
    if (!half_family(t)) return {PredicateOutcome::DomainMiss, "dtype_f32_bf16_or_f16_on_cuda"};
  } else if (qkv.device().is_cpu()) {
    if (t != at::kFloat) return {PredicateOutcome::DomainMiss, "dtype_f32_only_on_cpu"};
  } else {
    return {PredicateOutcome::CapabilityMiss, "device_is_cpu_or_cuda"};
  }
  if (seq <= kBlockMaxSeq)
    return {PredicateOutcome::DomainMiss, "seq_within_attention_block_max_seq"};
  if (seq > kMemEfficientMaxSeq) {
    return {PredicateOutcome::DomainMiss, "seq_within_mem_efficient_max_seq"};
  }
  return {PredicateOutcome::Holds, kernels::kDomainOk};
}

EncoderResult<at::Tensor> masked_softmax(const at::Tensor& scores, const at::Tensor& mask,
                                         double scale, std::uint8_t flag) {
  bool zero_rows = flag != 0;
  if (scores.device().is_cpu()) return cpu_softmax(scores, mask, scale, zero_rows);
  static kernels::OpCounters& counters = kernels::op_counters("softmax_last_dim_fused");
  std::string_view predicate = kernels::softmax_predicate(scores, mask, scale);
  auto decision = kernels::admit(kernels::strict_admission(), kernels::kSoftmaxEntry, predicate,
                                 predicate == kernels::kDomainOk, counters);
  if (!decision) return encoder_kernel_error(decision.error());
  if (*decision == kernels::Admission::Fused) {
    auto op = kernels::SoftmaxLastDimFused::with_scale(static_cast<float>(1.0 / scale), zero_rows);
    if (!op) return encoder_kernel_error(op.error());
    auto y = kernels::apply_softmax_scaled(scores, mask, *op);
    if (!y) return encoder_tensor_error(y.error());
    return *y;
  }
  auto y = kernels::eager_softmax(scores, mask, scale, zero_rows);
  if (!y) return encoder_tensor_error(y.error());
  return *y;
}

EncoderResult<at::Tensor> contiguous_matmul(const at::Tensor& a, const at::Tensor& b) {
  return guard_encoder([&] {
    const at::Tensor& ca = a.is_contiguous() ? a : a.contiguous();
    const at::Tensor& cb = b.is_contiguous() ? b : b.contiguous();
    return at::matmul(ca, cb);
  });
}

EncoderResult<at::Tensor> eager_attention(const at::Tensor& qkv, std::int64_t batch,
                                          std::int64_t seq, std::int64_t heads,
                                          std::int64_t head_dim, const at::Tensor& mask,
                                          const std::optional<at::Tensor>& band,
                                          const RotarySource* rotary, bool local,
                                          std::uint8_t flag) {
  // The scores are materialised whole: bound them as the fused block does.
  unsigned __int128 n = 1;
  for (std::int64_t f : {batch, heads, seq, seq})
    n *= static_cast<std::uint64_t>(std::max<std::int64_t>(f, 0));
  std::uint64_t limit = kernels::max_attention_scores();
  if (n > limit) {
    std::string count = (n >> 64) != 0 ? std::string("more than 18446744073709551615")
                                       : fmt::format("{}", static_cast<std::uint64_t>(n));
    return encoder_config_error(fmt::format(
        "eager_attention: batch={} x heads={} x seq={} x seq={} = {} attention scores exceed the "
        "limit of {} (kernels.max_attention_scores); refused before any buffer is allocated",
        batch, heads, seq, seq, count, limit));
  }
  if (local && !band) {
    return encoder_config_error("local-attention layer reached without a sliding-window band");
  }
  std::int64_t hidden = heads * head_dim;
  auto planes = guard_encoder([&] {
    std::vector<at::Tensor> out;
    for (std::int64_t k = 0; k < 3; ++k) {
      out.push_back(qkv.narrow(-1, k * hidden, hidden)
                        .reshape({batch, seq, heads, head_dim})
                        .transpose(1, 2));
    }
    return out;
  });
  if (!planes) return std::unexpected(planes.error());
  at::Tensor q = (*planes)[0], k = (*planes)[1], v = (*planes)[2];
  if (rotary) {
    auto rq = (*rotary)(q);
    if (!rq) return std::unexpected(rq.error());
    auto rk = (*rotary)(k);
    if (!rk) return std::unexpected(rk.error());
    q = *rq;
    k = *rk;
  }
  auto scores = contiguous_matmul(q, k.transpose(-2, -1));
  if (!scores) return std::unexpected(scores.error());
  auto full_mask = guard_encoder([&] {
    at::Tensor m = mask.to(scores->scalar_type());
    if (local) m = m + band->to(scores->scalar_type());
    return m;
  });
  if (!full_mask) return std::unexpected(full_mask.error());
  auto probs = masked_softmax(*scores, *full_mask, std::sqrt(static_cast<double>(head_dim)), flag);
  if (!probs) return std::unexpected(probs.error());
  auto out = contiguous_matmul(*probs, v);
  if (!out) return std::unexpected(out.error());
  return guard_encoder([&] {
    return out->transpose(1, 2).contiguous().reshape({batch, seq, hidden});
  });
}

EncoderResult<at::Tensor> mem_efficient_attention_apply(
    const at::Tensor& qkv, std::int64_t batch, std::int64_t seq, std::int64_t heads,
    std::int64_t head_dim, const at::Tensor& mask, const std::function<at::Tensor()>* rotary_pack,
    std::optional<std::uint64_t> window, bool rotary) {
  auto prepared = guard_encoder([&] {
    at::Tensor packed = qkv.reshape({batch, seq, 3, heads, head_dim});
    at::Tensor pack = rotary_pack ? (*rotary_pack)() : at::empty({0}, qkv.options());
    return std::tuple{packed, pack, mask.to(qkv.scalar_type())};
  });
  if (!prepared) return std::unexpected(prepared.error());
  auto& [packed, pack, key_mask] = *prepared;
  auto op = kernels::make_mem_efficient_attention(false, rotary, window, kMemEfficientChunk,
                                                  inverse_sqrt_scale(head_dim));
  if (!op)
    return encoder_config_error(fmt::format("mem_efficient_attention: {}", op.error().display()));
  auto y = kernels::apply_mem_efficient_attention(packed, pack, key_mask, *op);
  if (!y)
    return encoder_config_error(fmt::format("mem_efficient_attention: {}", y.error().display()));
  return guard_encoder([&] { return y->reshape({batch, seq, heads * head_dim}); });
}

EncoderResult<CastMasks> cast_attention_masks(const at::Tensor& mask,
                                              const std::optional<at::Tensor>& band,
                                              at::ScalarType dtype) {
  return guard_encoder([&] {
    CastMasks out{mask.to(dtype), std::nullopt};
    if (band) out.local_mask = (mask + band->to(mask.scalar_type())).to(dtype);
    return out;
  });
}

EncoderResult<void> refuse_block_on_cpu_if_strict(const PredicateResult& block,
                                                  kernels::OpCounters& counters) {
  if (!kernels::strict_admission() || block.passed) return {};
  auto decision =
      kernels::admit(true, kernels::kAttentionBlockEntry, block.reason, false, counters);
  if (!decision) return encoder_kernel_error(decision.error());
  return {};
}

EncoderResult<at::Tensor> encoder_attention(const at::Tensor& qkv, std::int64_t heads,
                                            const at::Tensor& mask, std::uint8_t flag,
                                            AttentionTrace* trace) {
  if (qkv.dim() != 3 || heads <= 0 || qkv.size(2) % (3 * heads) != 0) {
    return encoder_tensor_error(fmt::format(
        "attention: qkv must be [batch, seq, 3 * heads * head_dim] for {} heads, got {}", heads,
        lora::dims_text(qkv.sizes())));
  }
  std::int64_t batch = qkv.size(0), seq = qkv.size(1);
  std::int64_t head_dim = qkv.size(2) / (3 * heads);
  AttentionTrace local_trace;
  AttentionTrace& t = trace ? *trace : local_trace;
  static kernels::CascadeCounters& mem_counters =
      kernels::flash_counters("mem_efficient_attention");
  CascadeStep mem = mem_efficient_predicates(qkv, seq, false);
  t.mem_efficient_reason = mem.reason;
  auto mem_decision =
      kernels::admit_cascade(kernels::strict_admission(), kernels::kMemEfficientAttentionEntry,
                             mem.reason, mem.outcome, true, mem_counters);
  if (mem_decision && *mem_decision == kernels::Admission::Fused) {
    t.path = AttentionPath::MemEfficient;
    return mem_efficient_attention_apply(qkv, batch, seq, heads, head_dim, mask, nullptr,
                                         std::nullopt, false);
  }
  static kernels::OpCounters& block_counters = kernels::op_counters("attention_block_fused");
  PredicateResult block = attention_block_predicates(qkv, seq, head_dim, mask, false, std::nullopt);
  t.block_reason = block.reason;
  // Not asked for on the CPU (cpu_softmax says why); strict mode still
  // refuses what the fused block could not take.
  if (qkv.device().is_cpu()) {
    if (auto refused = refuse_block_on_cpu_if_strict(block, block_counters); !refused) {
      return std::unexpected(refused.error());
    }
    t.path = AttentionPath::Eager;
    return eager_attention(qkv, batch, seq, heads, head_dim, mask, std::nullopt, nullptr, false,
                           flag);
  }
  auto decision = kernels::admit(kernels::strict_admission(), kernels::kAttentionBlockEntry,
                                 block.reason, block.passed, block_counters);
  if (!decision) return encoder_kernel_error(decision.error());
  if (*decision == kernels::Admission::Fused) {
    t.path = AttentionPath::Block;
    auto op = kernels::attention_block_scale(inverse_sqrt_scale(head_dim), flag != 0, false);
    if (!op) return encoder_tensor_error(op.error());
    auto packed = guard_encoder([&] { return qkv.reshape({batch, seq, 3, heads, head_dim}); });
    if (!packed) return std::unexpected(packed.error());
    auto y = kernels::apply_attention_block(*packed, at::empty({0}, qkv.options()), mask, *op);
    if (!y) return encoder_tensor_error(y.error());
    return *y;
  }
  t.path = AttentionPath::Eager;
  return eager_attention(qkv, batch, seq, heads, head_dim, mask, std::nullopt, nullptr, false,
                         flag);
}

}  // namespace tavro::encoders
