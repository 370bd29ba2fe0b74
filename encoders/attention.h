#pragma once

// Attention dispatch of the encoder layers. From the packed projections qkv
// [batch, seq, 3 * hidden] a layer's attention runs along the first path
// admitted, tried in a fixed order: flash, memory-efficient, the fused
// attention block, the eager composition. Each fused path is guarded by a
// predicate walk (named checks in a fixed order; the first failure names the
// reason, "domain_ok" when all hold) and the kernel admission. A failed
// check only selects the next path; in strict admission mode it is an error
// at the attention-block step and in masked_softmax, never at the flash and
// memory-efficient steps. On the CPU the fused softmax and the fused block
// measured slower than the eager forms, so neither is asked for there (as
// with GELU), though strict mode still refuses a failed block predicate;
// the memory-efficient kernel still takes the long sequences.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <ATen/core/Tensor.h>

#include "encoders/encoder_error.h"

namespace tavro::encoders {

struct PredicateResult {
  bool passed;
  std::string_view reason;
};

// Applies rotary position embedding to a query or key [B, H, S, D].
using RotarySource = std::function<EncoderResult<at::Tensor>(const at::Tensor&)>;

[[nodiscard]] PredicateResult attention_block_predicates(
    const at::Tensor& qkv, std::int64_t seq, std::int64_t head_dim, const at::Tensor& mask,
    bool local, const std::optional<at::Tensor>& local_mask);

// The memory-efficient step's checks on qkv's dtype and device and seq.
struct CascadeStep {
  kernels::PredicateOutcome outcome;
  std::string_view reason;
};
[[nodiscard]] CascadeStep mem_efficient_predicates(const at::Tensor& qkv, std::int64_t seq,
                                                   bool flash_holds);

// softmax(scores / scale + mask) over the last axis, fused when admitted.
[[nodiscard]] EncoderResult<at::Tensor> masked_softmax(const at::Tensor& scores,
                                                       const at::Tensor& mask, double scale,
                                                       std::uint8_t flag);

// Refuses, before anything is allocated, a call whose B * H * S * S scores
// exceed the kernel layer's max_attention_scores.
[[nodiscard]] EncoderResult<at::Tensor> eager_attention(
    const at::Tensor& qkv, std::int64_t batch, std::int64_t seq, std::int64_t heads,
    std::int64_t head_dim, const at::Tensor& mask, const std::optional<at::Tensor>& band,
    const RotarySource* rotary, bool local, std::uint8_t flag);

[[nodiscard]] EncoderResult<at::Tensor> mem_efficient_attention_apply(
    const at::Tensor& qkv, std::int64_t batch, std::int64_t seq, std::int64_t heads,
    std::int64_t head_dim, const at::Tensor& mask, const std::function<at::Tensor()>* rotary_pack,
    std::optional<std::uint64_t> window, bool rotary);

struct CastMasks {
  at::Tensor mask;
  std::optional<at::Tensor> local_mask;
};
[[nodiscard]] EncoderResult<CastMasks> cast_attention_masks(const at::Tensor& mask,
                                                            const std::optional<at::Tensor>& band,
                                                            at::ScalarType dtype);

// The CPU never asks for the fused block (its eager form is faster there),
// but in strict mode a failed block predicate is refused as the admission
// would refuse it on a device: a shape that falls off the fused path shows
// up on the CPU too.
[[nodiscard]] EncoderResult<void> refuse_block_on_cpu_if_strict(const PredicateResult& block,
                                                                kernels::OpCounters& counters);

// a x b, copying an operand only when it is not contiguous.
[[nodiscard]] EncoderResult<at::Tensor> contiguous_matmul(const at::Tensor& a, const at::Tensor& b);

enum class AttentionPath : std::uint8_t { Flash, MemEfficient, Block, Eager };
std::string_view to_string(AttentionPath path);

// What the cascade chose, and why the earlier steps declined.
struct AttentionTrace {
  AttentionPath path = AttentionPath::Eager;
  std::string_view mem_efficient_reason;
  std::string_view block_reason;
};

// One BERT-family layer's attention (no flash, no rotary, no local band):
// the cascade from the memory-efficient step down, output [B, S, hidden].
[[nodiscard]] EncoderResult<at::Tensor> encoder_attention(const at::Tensor& qkv, std::int64_t heads,
                                                          const at::Tensor& mask, std::uint8_t flag,
                                                          AttentionTrace* trace = nullptr);

}  // namespace tavro::encoders
