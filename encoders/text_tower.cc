#include "encoders/text_tower.h"

#include <fstream>
#include <sstream>

#include <ATen/ATen.h>

#include "encoders/encoder_config.h"
#include "kernels/admission.h"

namespace tavro::encoders {

EncoderResult<store::json::Value> read_config_json(const std::filesystem::path& path,
                                                   std::string_view family) {
  std::filesystem::path file = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) file = path / "config.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(EncoderError(
        EncoderError::Io{fmt::format("cannot read {} config {}", family, file.string())}));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto value = store::json::parse(text.str());
  if (!value) {
    return encoder_config_error(fmt::format("Failed to parse {} config: {}", family,
                                            value.error()));
  }
  if (auto act = check_gelu_activation(*value); !act) return encoder_config_error(act.error());
  return std::move(*value);
}

void decline_flash_transport() {
  static kernels::CascadeCounters& counters = kernels::flash_counters("attention_block_flash");
  // Exempt from strict refusal, so the outcome only records the reason.
  (void)kernels::admit_cascade(kernels::strict_admission(), kernels::kAttentionBlockFlashEntry,
                               "flash_transport_not_wired",
                               kernels::PredicateOutcome::CapabilityMiss, true, counters);
}

EncoderResult<void> check_sequence_length(std::int64_t seq,
                                          std::uint64_t max_position_embeddings) {
  if (seq < 0 || static_cast<std::uint64_t>(seq) > max_position_embeddings) {
    return std::unexpected(EncoderError(EncoderError::SequenceTooLong{
        static_cast<std::uint64_t>(seq), max_position_embeddings}));
  }
  return {};
}

EncoderResult<at::Tensor> additive_key_mask(const at::Tensor& mask, at::ScalarType dtype) {
  if (mask.dim() != 2) {
    return encoder_tensor_error(fmt::format("attention mask must be [batch, seq], got {}",
                                            lora::dims_text(mask.sizes())));
  }
  return guard_encoder([&] {
    return (mask.to(at::kFloat).unsqueeze(1).unsqueeze(1) * 10000.0 - 10000.0).to(dtype);
  });
}

std::vector<at::Tensor> slot_trainable_tensors(const std::vector<NamedSlot>& slots) {
  std::vector<at::Tensor> out;
  for (const NamedSlot& s : slots) {
    for (at::Tensor& t : s.linear->adapter_tensors()) out.push_back(std::move(t));
  }
  return out;
}

EncoderResult<lora::TensorMap> slot_adapter_tensors(const std::vector<NamedSlot>& slots) {
  lora::TensorMap out;
  for (const NamedSlot& s : slots) {
    auto named = s.linear->named_adapter_tensors(s.name);
    if (!named) return encoder_lora_error(std::move(named.error()));
    out.merge(*named);
  }
  return out;
}

EncoderResult<void> slot_import_adapter_tensors(const std::vector<NamedSlot>& slots,
                                                const lora::TensorMap& tensors) {
  for (const NamedSlot& s : slots) {
    auto done = s.linear->load_adapter_tensors(tensors, s.name);
    if (!done) return encoder_lora_error(std::move(done.error()));
  }
  return {};
}

lora::CounterMap slot_dropout_positions(const std::vector<NamedSlot>& slots) {
  lora::CounterMap out;
  for (const NamedSlot& s : slots) s.linear->save_dropout_state(s.name, out);
  return out;
}

void slot_restore_dropout_positions(const std::vector<NamedSlot>& slots,
                                    const lora::CounterMap& positions) {
  for (const NamedSlot& s : slots) s.linear->restore_dropout_state(s.name, positions);
}

void slot_set_training(const std::vector<NamedSlot>& slots, bool on) {
  for (const NamedSlot& s : slots) {
    if (auto* l = s.linear->lora()) l->set_training(on);
  }
}

void slot_set_adapter_dropout(const std::vector<NamedSlot>& slots, bool on) {
  for (const NamedSlot& s : slots) {
    if (auto* l = s.linear->lora()) l->set_dropout_switch(on);
  }
}

}  // namespace tavro::encoders
