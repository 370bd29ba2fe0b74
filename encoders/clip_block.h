#pragma once

// The pre-norm transformer block both OpenCLIP towers stack: packed q/k/v,
// plain scaled-dot-product attention (no fused attention kernel), and a
// QuickGELU MLP. Its four linears are adapter slots named in_proj,
// out_proj, c_fc and c_proj, which is also their walk order; a tower's
// layer names are "<prefix>.<i>.<slot>" with no attn or mlp part.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/layer_norm.h"
#include "encoders/text_tower.h"
#include "encoders/weight_loading.h"
#include "lora/lora_linear.h"

namespace tavro::encoders {

using LayerContextProvider = std::function<EncoderResult<AdapterBuildContext>(std::uint64_t)>;

struct ResidualAttentionBlock {
  static constexpr std::array<std::string_view, 4> kSlotNames = {"in_proj", "out_proj", "c_fc",
                                                                 "c_proj"};

  std::array<lora::AdaptedLinear, 4> linears;
  LayerNorm ln_1;
  LayerNorm ln_2;
  std::int64_t heads = 0;
  std::int64_t head_dim = 0;

  // Block i under `source` + "<i>"; hidden is the MLP width.
  [[nodiscard]] static EncoderResult<std::vector<ResidualAttentionBlock>> load_stack(
      const lora::ParamBuilder& source, std::uint64_t layers, std::uint64_t width,
      std::uint64_t heads, std::uint64_t hidden, const LayerContextProvider& contexts);

  // x [batch, seq, width]; `mask` is added to the attention scores.
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x,
                                                  const std::optional<at::Tensor>& mask) const;
};

// Every block's slots named "<prefix>.<i>.<slot>", in walk order.
std::vector<NamedSlot> block_slots(std::vector<ResidualAttentionBlock>& blocks,
                                   std::string_view prefix);

// Each row divided by its L2 norm, clamped to [1e-12, largest f32].
[[nodiscard]] EncoderResult<at::Tensor> l2_normalize(const at::Tensor& rows);

}  // namespace tavro::encoders
