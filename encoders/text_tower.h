#pragma once

// What the BERT-family text towers share: opening config.json (the
// activation check and the record reader, errors as the Configuration kind
// with the family's prefix), the flash step they always decline, the
// sequence-length check, the additive key mask, and the walks over a
// tower's adapted linears by their layer names.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>
#include <fmt/format.h>

#include "db/store/manifest/json_read.h"
#include "encoders/attention.h"
#include "encoders/encoder_error.h"
#include "encoders/layer_norm.h"
#include "encoders/weight_loading.h"
#include "lora/lora_linear.h"
#include "lora/var_store.h"

namespace tavro::encoders {

// The parsed config.json of a checkpoint directory (or the file itself),
// after the activation check; `family` names the record in the texts
// ("BERT", "ModernBERT", "DistilBERT").
[[nodiscard]] EncoderResult<store::json::Value> read_config_json(const std::filesystem::path& path,
                                                                 std::string_view family);

template <typename Config>
EncoderResult<Config> read_family_config(const std::filesystem::path& path,
                                         std::string_view family) {
  auto value = read_config_json(path, family);
  if (!value) return std::unexpected(value.error());
  auto config = Config::from_json(std::move(*value));
  if (!config) {
    return encoder_config_error(
        fmt::format("Failed to parse {} config: {}", family, config.error()));
  }
  return *config;
}

// The flash step of a tower whose flash transport is not wired: recorded
// as declined, never refused in strict mode.
void decline_flash_transport();

[[nodiscard]] EncoderResult<void> check_sequence_length(std::int64_t seq,
                                                        std::uint64_t max_position_embeddings);

// mask [batch, seq] (1 real, 0 padding) -> [batch, 1, 1, seq] in `dtype`:
// 0 for a real token, -10000 for padding.
[[nodiscard]] EncoderResult<at::Tensor> additive_key_mask(const at::Tensor& mask,
                                                          at::ScalarType dtype);

// A post-norm transformer layer of the BERT and DistilBERT towers. The
// linears are query, key, value, attention output, feed-forward in and out:
// the adapter walk order.
struct PostNormLayer {
  std::array<lora::AdaptedLinear, 6> linears;
  LayerNorm attention_norm;
  LayerNorm output_norm;
  std::int64_t num_heads = 0;
  std::int64_t head_dim = 0;
};

// a = norm(out(attention(qkv)) + h); norm(ffn_out(gelu(ffn_in(a))) + a).
// The flash step is declined (and counted) once per call.
[[nodiscard]] EncoderResult<at::Tensor> post_norm_layer_forward(PostNormLayer& layer,
                                                                const at::Tensor& h,
                                                                const at::Tensor& mask_bias,
                                                                AttentionTrace* trace);

// Embedding norm, the key mask once, then every layer in order.
[[nodiscard]] EncoderResult<at::Tensor> run_post_norm_layers(std::vector<PostNormLayer>& layers,
                                                             const LayerNorm& embedding_norm,
                                                             const at::Tensor& embedded,
                                                             const at::Tensor& mask,
                                                             std::vector<AttentionTrace>* traces);

// The sequence length of ids [batch, seq] within the position limit.
[[nodiscard]] EncoderResult<std::int64_t> text_sequence_length(
    const at::Tensor& ids, std::uint64_t max_position_embeddings);

// One linear of a layer: the weight source's base for `full_path` when it
// has one (geometry checked), else weight and bias under `scope`; adapted
// when `match_path` is a target, its adapter under the context and
// `module`.
[[nodiscard]] EncoderResult<lora::AdaptedLinear> build_layer_linear(
    const AdapterBuildContext& context, const std::optional<WeightSource>& weight_source,
    const lora::ParamBuilder& scope, const std::string& full_path, std::string_view module,
    std::string_view match_path, std::uint64_t in_features, std::uint64_t out_features,
    bool with_bias = true);

// One adapted-linear slot and the layer name its adapter keys carry.
struct NamedSlot {
  std::string name;
  lora::AdaptedLinear* linear;
};

// Every layer's slots named "layer.{i}.{module}", in walk order.
template <typename Layer, std::size_t N>
std::vector<NamedSlot> layer_slots(std::vector<Layer>& layers,
                                   const std::array<std::string_view, N>& modules) {
  std::vector<NamedSlot> out;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    for (std::size_t s = 0; s < N; ++s) {
      out.push_back({fmt::format("layer.{}.{}", i, modules[s]), &layers[i].linears[s]});
    }
  }
  return out;
}

// The adapter walks every tower offers, over its slots in walk order: the
// trainable list (lora_a then lora_b per adapted slot), export and import
// under "<layer name>.lora_a|b", dropout positions under
// "<layer name>.dropout", and the two switches. Import stops at the first
// failing slot.
class AdapterWalks {
 public:
  virtual ~AdapterWalks() = default;

  std::vector<at::Tensor> trainable_tensors();
  [[nodiscard]] EncoderResult<lora::TensorMap> named_adapter_tensors();
  [[nodiscard]] EncoderResult<void> import_adapter_tensors(const lora::TensorMap& tensors);
  lora::CounterMap dropout_positions();
  void restore_dropout_positions(const lora::CounterMap& positions);
  void set_training(bool on);
  void set_adapter_dropout(bool on);

 protected:
  AdapterWalks() = default;
  AdapterWalks(const AdapterWalks&) = default;
  AdapterWalks(AdapterWalks&&) = default;
  AdapterWalks& operator=(const AdapterWalks&) = default;
  AdapterWalks& operator=(AdapterWalks&&) = default;
  virtual std::vector<NamedSlot> slots() = 0;
};

}  // namespace tavro::encoders
