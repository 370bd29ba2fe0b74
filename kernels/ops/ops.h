#pragma once

// The fused kernel ops on libtorch tensors, and the admitted forwards that
// choose between each op and its eager composition.
//
// Every fused op is optional. An admitted forward (`*_forward`) walks the op's
// domain predicates in their fixed order, asks kernels/admission.h, and runs
// either the fused op or the eager composition of plain tensor operations that
// computes the same result. The `apply_*` front ends run the fused op itself;
// it re-checks its whole domain and refuses (an error value) rather than
// degrading. Fused ops take part in autograd: their backwards are fused ops
// too, and a backward of a backward is refused.
//
// The CPU paths are the references: single precision with every operation
// rounded on its own, so the fused result equals its documented arithmetic bit
// for bit. This build has no device kernels: a tensor on a CUDA device fails
// the `device_is_cpu_or_cuda` predicate (the eager composition runs) and the
// fused op itself refuses it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/tavro_error.h"
#include "kernels/admission.h"
#include "kernels/quantized_weight.h"

namespace tavro::kernels {

// --- layer normalisation ---------------------------------------------------

struct LayerNormFused {
  double eps;
  bool dgamma_needed;
};
struct LayerNormBiasedFused {
  double eps;
  bool dgamma_needed;
  bool dbeta_needed;
};

[[nodiscard]] Result<at::Tensor> apply_layer_norm(const at::Tensor& x, const at::Tensor& gamma,
                                                  const LayerNormFused& op);
[[nodiscard]] Result<at::Tensor> apply_layer_norm_biased(const at::Tensor& x,
                                                         const at::Tensor& gamma,
                                                         const at::Tensor& beta,
                                                         const LayerNormBiasedFused& op);
[[nodiscard]] Result<at::Tensor> apply_layer_norm_bwd_dx(const at::Tensor& x,
                                                         const at::Tensor& gamma,
                                                         const at::Tensor& dy, double eps);
[[nodiscard]] Result<at::Tensor> apply_layer_norm_bwd_dgamma(const at::Tensor& x,
                                                             const at::Tensor& dy, double eps);
// (x - mean) / sqrt(var + eps) * gamma [+ beta] over the last dimension.
[[nodiscard]] Result<at::Tensor> eager_layer_norm(const at::Tensor& x, const at::Tensor& gamma,
                                                  const std::optional<at::Tensor>& beta,
                                                  double eps);
// The caller's predicate walk, admission under `layer_norm`, then fused or
// eager. The name of the first failed predicate, or `domain_ok`.
std::string_view layer_norm_predicate(const at::Tensor& x, const at::Tensor& gamma,
                                      const std::optional<at::Tensor>& beta);
[[nodiscard]] Result<at::Tensor> layer_norm_forward(const at::Tensor& x, const at::Tensor& gamma,
                                                    const std::optional<at::Tensor>& beta,
                                                    double eps);

// --- softmax over the last dimension ---------------------------------------

struct SoftmaxLastDimFused {
  float scale;
  bool zero_fully_masked_rows;
  // Refuses a scale that is not finite and strictly positive.
  [[nodiscard]] static std::expected<SoftmaxLastDimFused, KernelError> with_scale(
      float scale, bool zero_fully_masked_rows);
};

[[nodiscard]] Result<at::Tensor> apply_softmax_scaled(const at::Tensor& scores,
                                                      const at::Tensor& mask,
                                                      const SoftmaxLastDimFused& op);
[[nodiscard]] Result<at::Tensor> apply_softmax(const at::Tensor& scores, const at::Tensor& mask,
                                               bool zero_fully_masked_rows);
[[nodiscard]] Result<at::Tensor> apply_softmax_bwd_dscores(const at::Tensor& y,
                                                           const at::Tensor& dy);
[[nodiscard]] Result<at::Tensor> eager_softmax(const at::Tensor& scores, const at::Tensor& mask,
                                               double divisor, bool zero_fully_masked_rows);
std::string_view softmax_predicate(const at::Tensor& scores, const at::Tensor& mask,
                                   double divisor);
// scale = 1 / divisor; the encoders pass sqrt(head_dim).
[[nodiscard]] Result<at::Tensor> softmax_forward(const at::Tensor& scores, const at::Tensor& mask,
                                                 double divisor, bool zero_fully_masked_rows);

// --- exact GELU and GeGLU --------------------------------------------------

[[nodiscard]] Result<at::Tensor> apply_gelu_erf(const at::Tensor& x);
[[nodiscard]] Result<at::Tensor> apply_gelu_erf_bwd_dx(const at::Tensor& x, const at::Tensor& g);
std::string_view gelu_erf_predicate(const at::Tensor& x);
[[nodiscard]] Result<at::Tensor> gelu_erf_forward(const at::Tensor& x);

enum class GeluVariant : std::uint8_t { Erf = 0, Tanh = 1 };
struct GegluFused {
  GeluVariant variant = GeluVariant::Erf;
};
[[nodiscard]] Result<at::Tensor> apply_geglu(const at::Tensor& wi_out, const GegluFused& op);
[[nodiscard]] Result<at::Tensor> apply_geglu_bwd(const at::Tensor& wi_out, const at::Tensor& dy,
                                                 const GegluFused& op);
std::string_view geglu_predicate(const at::Tensor& wi_out);
[[nodiscard]] Result<at::Tensor> eager_geglu(const at::Tensor& wi_out);
[[nodiscard]] Result<at::Tensor> geglu_forward(const at::Tensor& wi_out);

// --- rotary embedding (rotate-half) -----------------------------------------

struct RopeFused {
  bool inverse;
};
// x [..., T or 1, d]; cos and sin [T, d] (or any shape of T * d elements).
[[nodiscard]] Result<at::Tensor> apply_rope(const at::Tensor& x, const at::Tensor& cos,
                                            const at::Tensor& sin, bool inverse);
[[nodiscard]] Result<at::Tensor> eager_rope(const at::Tensor& x, const at::Tensor& cos,
                                            const at::Tensor& sin, bool inverse);
std::string_view rope_predicate(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);
[[nodiscard]] Result<at::Tensor> rope_forward(const at::Tensor& x, const at::Tensor& cos,
                                              const at::Tensor& sin, bool inverse);

// Packed qkv [total, 3, h, d] rotated by token position (token mod seq); v
// copied unchanged. Ragged: one pre-gathered table row per token, seq = total.
struct RopePositionsFused {
  std::uint64_t seq;
  bool inverse;
  bool ragged;
};
[[nodiscard]] Result<at::Tensor> apply_rope_positions(const at::Tensor& qkv, const at::Tensor& cos,
                                                      const at::Tensor& sin,
                                                      const RopePositionsFused& op);

// Per-token tables of a ragged batch: token t of segment k gets the base
// table's row of its position inside that segment (positions restart at 0).
struct RaggedRopeTables {
  at::Tensor cos;
  at::Tensor sin;
  std::uint64_t total;
};
[[nodiscard]] Result<RaggedRopeTables> gather_ragged_rope_table(
    const at::Tensor& cos_base, const at::Tensor& sin_base,
    const std::vector<std::uint64_t>& lengths);

// --- dropout ---------------------------------------------------------------

// Inverted dropout whose mask is a pure function of the record and the
// element's position (Philox4x32-10), so the backward re-derives it.
struct DropoutFused {
  std::uint64_t seed;
  // Kept when the element's 32-bit draw is below this; 2^32 keeps everything.
  std::uint64_t keep_threshold;
  std::uint32_t layer_id;
  std::uint32_t forward_index;
  float scale;
};
[[nodiscard]] Result<DropoutFused> make_dropout_op(std::uint64_t seed, std::uint32_t layer_id,
                                                   std::uint32_t forward_index, float p);
[[nodiscard]] Result<at::Tensor> apply_dropout(const at::Tensor& x, const DropoutFused& op);

// --- low-rank residual linear ---------------------------------------------

struct LowRankDropout {
  std::uint64_t seed;
  std::uint32_t layer_id;
  std::uint32_t forward_index;
  float p;
};
// y = x w^T + bias + scale * ((drop(x) A) B^T). ab packs A [in, rank], then
// B [out, rank], then (has_bias) ceil(out / rank) rows whose first out values
// are the bias. The low-rank branch and its gradients are f32.
struct LowRankResidualLinear {
  std::optional<LowRankDropout> dropout;
  std::uint64_t in_features;
  std::uint64_t out_features;
  std::uint64_t rank;
  float scale;
  bool dweight_needed;
  // Set by the caller when it packed a bias block into ab.
  bool has_bias;
};
[[nodiscard]] Result<LowRankResidualLinear> make_low_rank_residual_linear(
    std::uint64_t in_features, std::uint64_t out_features, std::uint64_t rank,
    std::optional<LowRankDropout> dropout, bool dweight_needed, float scale);
[[nodiscard]] Result<at::Tensor> apply_low_rank_residual_linear(const at::Tensor& x,
                                                                const at::Tensor& w,
                                                                const at::Tensor& ab,
                                                                const LowRankResidualLinear& op);

// --- casts ---------------------------------------------------------------

// y = f32(x) * scale + 0 for an f16 (cast_scale_f16_f32) or bf16
// (cast_scale_bf16_f32) x; scale is used rounded to f32 and not validated.
[[nodiscard]] Result<at::Tensor> apply_cast_scale(const at::Tensor& x, double scale);
// out = a + round16(b) for a 16-bit a and an f32 b of a's exact shape.
[[nodiscard]] Result<at::Tensor> apply_cast_add(const at::Tensor& a, const at::Tensor& b);
// out = round_acc(f32(acc) + f32(x) * scale); not an autograd op (its caller
// owns the backward).
[[nodiscard]] Result<at::Tensor> scaled_cast_add(const at::Tensor& acc, const at::Tensor& x,
                                                 double scale);
// Admitted by dtype class through the switch-off list alone.
[[nodiscard]] Result<at::Tensor> cast_scale_forward(const at::Tensor& x, double scale);
[[nodiscard]] Result<at::Tensor> cast_add_forward(const at::Tensor& a, const at::Tensor& b);

// --- attention -----------------------------------------------------------

// The whole self-attention of a layer from its packed qkv [B, S, 3, H, 64]:
// optional rotary of q and k by position, q scaled by an exact power of two,
// softmax(q k^T + mask) v, heads packed back as [B, S, H * 64]. CPU: f32.
struct AttentionBlockFused {
  float scale;
  bool zero_fully_masked_rows;
  bool use_rope;
};
[[nodiscard]] Result<AttentionBlockFused> attention_block_scale(float scale,
                                                                bool zero_fully_masked_rows,
                                                                bool use_rope);
// rope_pack [2, 1, 1, seq_max, 64] (read only with use_rope); mask
// [B or 1, 1, S or 1, S].
[[nodiscard]] Result<at::Tensor> apply_attention_block(const at::Tensor& qkv,
                                                       const at::Tensor& rope_pack,
                                                       const at::Tensor& mask,
                                                       const AttentionBlockFused& op);
// The attention block materialises B * H * S * S scores; a call whose count
// exceeds this bound is refused before anything is allocated. The default is
// the device softmax's element-count ceiling.
inline constexpr std::uint64_t kDefaultMaxAttentionScores = 4294967295u;
void set_max_attention_scores(std::uint64_t limit);
std::uint64_t max_attention_scores();

// Exact attention that visits keys in chunks with an online softmax, so only
// B * H * S * chunk scores exist at a time; keys farther than half_window
// from a query get a -10000 penalty.
struct MemEfficientAttention {
  std::optional<std::uint64_t> half_window;
  std::uint64_t chunk;
  float scale;
  bool zero_fully_masked_rows;
  bool rope;
};
[[nodiscard]] Result<MemEfficientAttention> make_mem_efficient_attention(
    bool zero_fully_masked_rows, bool rope, std::optional<std::uint64_t> half_window,
    std::uint64_t chunk, float scale);
// key_mask [B or 1, 1, 1, S], additive.
[[nodiscard]] Result<at::Tensor> apply_mem_efficient_attention(const at::Tensor& qkv,
                                                               const at::Tensor& rope_pack,
                                                               const at::Tensor& key_mask,
                                                               const MemEfficientAttention& op);

// --- AdamW -----------------------------------------------------------------

struct AdamwHyper {
  double beta1;
  double beta2;
  double lr;
  double weight_decay;
  double eps;
};
// One AdamW step in place on theta and the two moments; t >= 1. Equal bit for
// bit to adamw_step_eager. An error after the moments were written leaves them
// written.
[[nodiscard]] Status adamw_step_fused(at::Tensor& theta, at::Tensor& first_moment,
                                      at::Tensor& second_moment, const at::Tensor& grad,
                                      std::uint64_t t, const AdamwHyper& hyper);
[[nodiscard]] Status adamw_step_eager(at::Tensor& theta, at::Tensor& first_moment,
                                      at::Tensor& second_moment, const at::Tensor& grad,
                                      std::uint64_t t, const AdamwHyper& hyper);
std::string_view adamw_predicate(const at::Tensor& theta, const at::Tensor& first_moment,
                                 const at::Tensor& second_moment, const at::Tensor& grad);
[[nodiscard]] Status adamw_step(at::Tensor& theta, at::Tensor& first_moment,
                                at::Tensor& second_moment, const at::Tensor& grad, std::uint64_t t,
                                const AdamwHyper& hyper);

// --- quantized matmul ------------------------------------------------------

// y = x W^T for an f32 x [..., in_features] on the CPU and a rank-2
// block-quantized W [out_features, in_features]; y is f32 [..., out_features].
[[nodiscard]] Result<at::Tensor> quantized_matmul(const at::Tensor& x,
                                                  const QuantizedWeight& weight);
// The weight as a dense f32 CPU tensor of its shape.
[[nodiscard]] Result<at::Tensor> dequantize_weight(const QuantizedWeight& weight);

// The frozen quantized weight a layer multiplies by; shared, never copied,
// never written.
struct QuantMatmulGrad {
  std::shared_ptr<const QuantizedWeight> weight;
};
// quantized_matmul as an autograd op whose backward returns the input's
// gradient grad_res W (in f32, converted to grad_res's dtype); the weight
// never gets one.
[[nodiscard]] Result<at::Tensor> apply_quant_matmul_grad(const at::Tensor& x,
                                                         const QuantMatmulGrad& op);
// That backward on its own, for any grad_res [..., out_features].
[[nodiscard]] Result<at::Tensor> quant_matmul_input_grad(const QuantizedWeight& weight,
                                                         const at::Tensor& grad_res);

}  // namespace tavro::kernels
