#pragma once

// The Swin stages of the HTSAT audio tower: shifted-window attention blocks
// with a learned relative-position bias, and between stages a patch merging
// that halves the grid and doubles the width. Everything derived from the
// configuration (the effective window and shift, the position index, the
// shift masks, the bias each window adds to its scores) is fixed at build.
// The six linears of a block and the merging's reduction are adapter slots,
// keyed by the stage index so `layers_to_transform` selects whole stages.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/htsat_config.h"
#include "encoders/layer_norm.h"
#include "encoders/text_tower.h"
#include "encoders/weight_loading.h"

namespace tavro::encoders {

// Adapter contexts of block (stage, block) and of a stage's merging.
struct HtsatAdapterContexts {
  std::function<EncoderResult<AdapterBuildContext>(std::uint64_t, std::uint64_t)> block;
  std::function<EncoderResult<AdapterBuildContext>(std::uint64_t)> stage;
};

struct SwinBlock {
  static constexpr std::array<std::string_view, 6> kSlotNames = {
      "query", "key", "value", "attention_output", "intermediate_dense", "output_dense"};

  // In kSlotNames order.
  std::vector<lora::AdaptedLinear> linears;
  at::Tensor relative_position_bias_table;
  at::Tensor relative_position_index;
  std::optional<LayerNorm> layernorm_before;
  std::optional<LayerNorm> layernorm_after;
  std::int64_t heads = 0;
  std::int64_t head_dim = 0;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t window = 0;
  std::int64_t shift = 0;
  // [nW, N, N] when the block shifts.
  std::optional<at::Tensor> shift_mask;
  // What every window adds to its scores: the gathered position bias
  // [1, heads, N, N], plus the shift mask ([nW, heads, N, N]) when shifted.
  at::Tensor score_bias;

  // x [B, H * W, d] -> [B, H * W, d].
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x) const;
};

struct HtsatPatchMerging {
  std::optional<LayerNorm> norm;
  std::optional<lora::AdaptedLinear> reduction;

  // x [B, H * W, d] -> [B, (H/2) * (W/2), 2d].
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x, std::int64_t height,
                                                  std::int64_t width) const;
};

struct HtsatStage {
  std::vector<SwinBlock> blocks;
  std::optional<HtsatPatchMerging> downsample;
  std::int64_t height = 0;
  std::int64_t width = 0;

  // Stage `index` under `scope` ("layers.<index>"), at grid resolution
  // (height, width).
  [[nodiscard]] static EncoderResult<HtsatStage> build(const lora::ParamBuilder& scope,
                                                       std::uint64_t index,
                                                       const HtsatAudioConfig& config,
                                                       const HtsatAdapterContexts& contexts,
                                                       std::int64_t height, std::int64_t width);
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x) const;
};

// Every slot of the stages, "layers.<i>.blocks.<j>.<slot>" then the
// stage's "layers.<i>.downsample.reduction", in walk order.
std::vector<NamedSlot> stage_slots(std::vector<HtsatStage>& stages);

}  // namespace tavro::encoders
