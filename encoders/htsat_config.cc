#include "encoders/htsat_config.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/error_cause.h"

#include "encoders/encoder_config.h"

namespace tavro::encoders {

namespace json = store::json;

namespace {

template <typename T, typename Reader>
ConfigField field(std::string_view key, T& target, bool required, Reader reader) {
  return {key, required, [&target, reader](const json::Value& v) -> json::Done {
            auto got = reader(v);
            if (!got) return json::refuse(std::move(got.error()));
            target = std::move(*got);
            return {};
          }};
}

json::Read<std::array<std::uint64_t, 2>> read_pair(const json::Value& v) {
  constexpr std::string_view kExpected = "an array of length 2";
  if (v.kind != json::Value::Kind::Array) {
    return json::refuse(json::invalid_type(json::describe(v), kExpected));
  }
  if (v.items.size() != 2) return json::refuse(json::invalid_length(v.items.size(), kExpected));
  std::array<std::uint64_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    auto got = json::read_u64(v.items[i]);
    if (!got) return json::refuse(std::move(got.error()));
    out[i] = *got;
  }
  return out;
}

std::unexpected<EncoderError> zero_refused(std::string_view key, std::string_view why) {
  return encoder_config_error(fmt::format("HtsatAudioConfig.{} = 0 is unsupported: {}", key, why));
}

}  // namespace

EncoderResult<HtsatAudioConfig> HtsatAudioConfig::from_config(const json::Value& value) {
  const json::Value* v = &value;
  if (value.kind == json::Value::Kind::Object) {
    for (const json::Member& m : value.members) {
      if (m.key == "audio_config") v = &m.value;
    }
  }
  HtsatAudioConfig c;
  const ConfigField fields[] = {
      field("depths", c.depths, true, json::read_u64_list),
      field("num_attention_heads", c.num_attention_heads, true, json::read_u64_list),
      field("window_size", c.window_size, true, json::read_u64),
      field("spec_size", c.spec_size, true, json::read_u64),
      field("patch_size", c.patch_size, true, json::read_u64),
      field("patch_stride", c.patch_stride, true, read_pair),
      field("num_mel_bins", c.num_mel_bins, true, json::read_u64),
      field("patch_embeds_hidden_size", c.patch_embeds_hidden_size, true, json::read_u64),
      field("hidden_size", c.hidden_size, true, json::read_u64),
      field("mlp_ratio", c.mlp_ratio, true, json::read_f64),
      field("projection_dim", c.projection_dim, true, json::read_u64),
      field("projection_hidden_act", c.projection_hidden_act, true, json::read_text),
      field("hidden_act", c.hidden_act, true, json::read_text),
      field("layer_norm_eps", c.layer_norm_eps, true, json::read_f64),
      field("enable_fusion", c.enable_fusion, true, json::read_bool),
      field("patch_embed_input_channels", c.patch_embed_input_channels, true, json::read_u64),
      field("aff_block_r", c.aff_block_r, false, json::read_u64),
      field("enable_patch_layer_norm", c.enable_patch_layer_norm, false, json::read_bool),
      field("flatten_patch_embeds", c.flatten_patch_embeds, false, json::read_bool),
      field("qkv_bias", c.qkv_bias, false, json::read_bool),
  };
  if (auto r = read_config(*v, fields, "struct HtsatAudioConfig"); !r) {
    return encoder_config_error(fmt::format("invalid ClapAudioConfig: {}", r.error()));
  }
  return c;
}

EncoderResult<void> HtsatAudioConfig::validate() const {
  if (hidden_act != "gelu") {
    return encoder_config_error(fmt::format(
        "HtsatAudioConfig.hidden_act = {} is unsupported: SwinBlock's MLP is compiled to gelu-erf "
        "only (HF ClapAudioConfig's only shipped value is \"gelu\") — refusing rather than "
        "silently computing gelu-erf under a different declared activation",
        quote_literal(hidden_act)));
  }
  if (!enable_fusion) {
    return encoder_config_error(
        "HtsatAudioConfig.enable_fusion = false is unsupported: HtsatPatchEmbed's forward is "
        "compiled to always build and apply the AFF fusion blend — refusing rather than silently "
        "computing the fused patch embedding under a checkpoint that declares fusion disabled");
  }
  if (!enable_patch_layer_norm) {
    return encoder_config_error(
        "HtsatAudioConfig.enable_patch_layer_norm = false is unsupported: HtsatPatchEmbed's "
        "forward is compiled to always apply its trailing LayerNorm — refusing rather than "
        "silently normalizing patch embeddings under a checkpoint that declares the norm "
        "disabled");
  }
  if (!flatten_patch_embeds) {
    return encoder_config_error(
        "HtsatAudioConfig.flatten_patch_embeds = false is unsupported: HtsatPatchEmbed's forward "
        "is compiled to always flatten the patch grid to [B, num_patches, C] — refusing rather "
        "than silently flattening patch embeddings under a checkpoint that declares flattening "
        "disabled");
  }
  if (!qkv_bias) {
    return encoder_config_error(
        "HtsatAudioConfig.qkv_bias = false is unsupported: SwinSelfAttention's query/key/value "
        "linears are compiled to always carry a bias term — refusing rather than silently "
        "building bias-carrying linears under a checkpoint that declares qkv_bias disabled");
  }
  if (window_size > kMaxHtsatWindowSize) {
    return encoder_config_error(fmt::format(
        "HtsatAudioConfig.window_size = {} is above the largest supported window {}: the "
        "relative-position index holds window_size^4 entries",
        window_size, kMaxHtsatWindowSize));
  }
  if (spec_size > kMaxHtsatSpecSize) {
    return encoder_config_error(
        fmt::format("HtsatAudioConfig.spec_size = {} is above the largest supported spec_size {}",
                    spec_size, kMaxHtsatSpecSize));
  }
  if (num_mel_bins == 0) {
    return zero_refused("num_mel_bins",
                        "the frequency ratio spec_size / num_mel_bins divides by it");
  }
  if (aff_block_r == 0) {
    return zero_refused("aff_block_r", "the fusion block's inner width divides by it");
  }
  if (patch_size == 0) {
    return zero_refused("patch_size", "the patch and tile kernels need a positive side");
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (patch_stride[i] == 0) {
      return encoder_config_error(fmt::format(
          "HtsatAudioConfig.patch_stride[{}] = 0 is unsupported: the patch grid divides by it", i));
    }
  }
  if (window_size == 0) {
    return zero_refused("window_size", "attention windows need a positive side");
  }
  if (depths.empty()) {
    return encoder_config_error(
        "HtsatAudioConfig.depths = [] is unsupported: the tower needs at least one stage");
  }
  if (num_attention_heads.size() < depths.size()) {
    return encoder_config_error(fmt::format(
        "HtsatAudioConfig.num_attention_heads has {} entries for the {} stages of depths",
        num_attention_heads.size(), depths.size()));
  }
  for (std::size_t i = 0; i < depths.size(); ++i) {
    if (num_attention_heads[i] == 0) {
      return encoder_config_error(fmt::format(
          "HtsatAudioConfig.num_attention_heads[{}] = 0 is unsupported: attention needs at least "
          "one head",
          i));
    }
  }
  if (spec_size < num_mel_bins) {
    return encoder_config_error(fmt::format(
        "HtsatAudioConfig.spec_size = {} is below num_mel_bins = {}: the frequency ratio would be "
        "zero",
        spec_size, num_mel_bins));
  }
  if (patch_stride[0] != patch_size) {
    return encoder_config_error(fmt::format(
        "HtsatAudioConfig.patch_stride[0] = {} differs from patch_size = {}: the local views' "
        "patch map would outgrow the global one",
        patch_stride[0], patch_size));
  }
  // Each shifted block keeps, per window, head and position pair, the bias
  // its scores add; the first stage's is the largest. Both factors are
  // bounded above, so the product cannot overflow.
  const std::uint64_t grid = (spec_size / patch_stride[0]) * (spec_size / patch_stride[1]);
  const std::uint64_t bias_entries =
      grid * window_size * window_size * std::min<std::uint64_t>(num_attention_heads[0], 1u << 20);
  if (bias_entries > kMaxHtsatBiasEntries) {
    return encoder_config_error(fmt::format(
        "HtsatAudioConfig: a {}x{} patch grid with window_size {} and {} heads needs {} "
        "shifted-window bias entries, above the largest supported {}",
        spec_size / patch_stride[0], spec_size / patch_stride[1], window_size,
        num_attention_heads[0], bias_entries, kMaxHtsatBiasEntries));
  }
  // The image has num_mel_bins x freq_ratio rows; the pooling folds the last
  // grid's rows into freq_ratio groups.
  const std::uint64_t frames = num_mel_bins * freq_ratio();
  const std::uint64_t halvings = depths.size() - 1;
  const std::uint64_t fs = halvings >= 64 ? 0 : (frames >> halvings) / patch_stride[0];
  if (fs < freq_ratio()) {
    return encoder_config_error(fmt::format(
        "HtsatAudioConfig gives a final frequency grid of {} rows, below the frequency ratio {}: "
        "the pooling would have no frequency groups",
        fs, freq_ratio()));
  }
  return {};
}

std::uint64_t HtsatAudioConfig::mlp_width(std::uint64_t width) const {
  const double product = mlp_ratio * static_cast<double>(width);
  if (!(product > 0)) return 0;
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

}  // namespace tavro::encoders
