#pragma once

// The configuration of the HTSAT audio tower of a "clap_audio_model"
// checkpoint: read from config.json (its "audio_config" member, or the
// document itself), then judged by `validate` before any weight is read.
// `validate` refuses what the forward is not compiled for, what would
// divide by zero or leave the pooling without frequency groups, and the
// sizes that would allocate without bound (the relative-position index holds
// window_size^4 entries, the mel image spec_size^2 per channel, the shifted
// blocks' score bias grid x window^2 x heads).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "db/store/manifest/json_read.h"
#include "encoders/encoder_error.h"

namespace tavro::encoders {

inline constexpr std::uint64_t kMaxHtsatWindowSize = 32;
inline constexpr std::uint64_t kMaxHtsatSpecSize = 1024;
// Entries of the first stage's per-window score bias (grid x window^2 x
// heads), built at load.
inline constexpr std::uint64_t kMaxHtsatBiasEntries = std::uint64_t{1} << 24;

struct HtsatAudioConfig {
  std::vector<std::uint64_t> depths;
  std::vector<std::uint64_t> num_attention_heads;
  std::uint64_t window_size = 0;
  std::uint64_t spec_size = 0;
  std::uint64_t patch_size = 0;
  std::array<std::uint64_t, 2> patch_stride = {0, 0};
  std::uint64_t num_mel_bins = 0;
  std::uint64_t patch_embeds_hidden_size = 0;
  std::uint64_t hidden_size = 0;
  double mlp_ratio = 0;
  std::uint64_t projection_dim = 0;
  std::string projection_hidden_act;
  std::string hidden_act;
  double layer_norm_eps = 0;
  bool enable_fusion = false;
  std::uint64_t patch_embed_input_channels = 0;
  std::uint64_t aff_block_r = 4;
  bool enable_patch_layer_norm = true;
  bool flatten_patch_embeds = true;
  bool qkv_bias = true;

  // "invalid ClapAudioConfig: {}" with the JSON reader's refusal.
  [[nodiscard]] static EncoderResult<HtsatAudioConfig> from_config(const store::json::Value& value);
  // The refusals, first failing one returned; nothing is allocated.
  [[nodiscard]] EncoderResult<void> validate() const;

  // spec_size / num_mel_bins.
  std::uint64_t freq_ratio() const { return spec_size / num_mel_bins; }
  // The time length the mel input is resized to: spec_size x freq_ratio.
  std::uint64_t spec_width() const { return spec_size * freq_ratio(); }
  // Width of stage i: patch_embeds_hidden_size x 2^i.
  std::uint64_t stage_width(std::size_t i) const { return patch_embeds_hidden_size << i; }
  // mlp_ratio x width, truncated toward zero; NaN or negative 0, saturating.
  std::uint64_t mlp_width(std::uint64_t width) const;
};

}  // namespace tavro::encoders
