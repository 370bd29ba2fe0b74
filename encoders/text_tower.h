#pragma once

// What the BERT-family text towers share: opening config.json (the
// activation check and the record reader, errors as the Configuration kind
// with the family's prefix), the flash step they always decline, the
// sequence-length check, the additive key mask, and the walks over a
// tower's adapted linears by their layer names.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>
#include <fmt/format.h>

#include "db/store/manifest/json_read.h"
#include "encoders/encoder_error.h"
#include "lora/lora_linear.h"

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
    return encoder_config_error(fmt::format("Failed to parse {} config: {}", family,
                                            config.error()));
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

// One adapted-linear slot and the layer name its adapter keys carry.
struct NamedSlot {
  std::string name;
  lora::AdaptedLinear* linear;
};

// The walks of 29.201 over slots in walk order.
std::vector<at::Tensor> slot_trainable_tensors(const std::vector<NamedSlot>& slots);
[[nodiscard]] EncoderResult<lora::TensorMap> slot_adapter_tensors(
    const std::vector<NamedSlot>& slots);
[[nodiscard]] EncoderResult<void> slot_import_adapter_tensors(const std::vector<NamedSlot>& slots,
                                                              const lora::TensorMap& tensors);
lora::CounterMap slot_dropout_positions(const std::vector<NamedSlot>& slots);
void slot_restore_dropout_positions(const std::vector<NamedSlot>& slots,
                                    const lora::CounterMap& positions);
void slot_set_training(const std::vector<NamedSlot>& slots, bool on);
void slot_set_adapter_dropout(const std::vector<NamedSlot>& slots, bool on);

}  // namespace tavro::encoders
