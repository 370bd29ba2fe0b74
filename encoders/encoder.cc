#include "encoders/encoder.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

namespace tavro::encoders {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::unexpected<EncoderError> not_a_property_of(std::string_view property, Modality owner,
                                                Modality mine) {
  return encoder_config_error(fmt::format(
      "{} is a preprocessing property of {} encoders and this encoder consumes {} input", property,
      to_string(owner), to_string(mine)));
}

Modality input_modality(const EncoderInput& input) {
  return std::visit(Overloaded{[](const TextInput&) { return Modality::Text; },
                               [](const ImageInput&) { return Modality::Image; },
                               [](const AudioInput&) { return Modality::Audio; }},
                    input);
}

}  // namespace

std::string_view to_string(Modality modality) {
  switch (modality) {
    case Modality::Text: return "text";
    case Modality::Image: return "image";
    case Modality::Audio: return "audio";
  }
  return "text";
}

Modality Encoder::modality() const {
  if (std::holds_alternative<OpenClipVisionModel>(tower_)) return Modality::Image;
  if (std::holds_alternative<std::unique_ptr<HtsatAudioModel>>(tower_)) return Modality::Audio;
  return Modality::Text;
}

EncoderResult<at::Tensor> Encoder::encode(const EncoderInput& input) {
  auto mismatch = [&]() -> EncoderResult<at::Tensor> {
    return encoder_config_error(fmt::format(
        "encoder modality mismatch: this encoder consumes {} input, but a {} batch was supplied",
        to_string(modality()), to_string(input_modality(input))));
  };
  if (const auto* image = std::get_if<ImageInput>(&input)) {
    if (auto* m = std::get_if<OpenClipVisionModel>(&tower_)) return m->forward(image->pixel_values);
    return mismatch();
  }
  if (const auto* audio = std::get_if<AudioInput>(&input)) {
    if (auto* m = std::get_if<std::unique_ptr<HtsatAudioModel>>(&tower_)) {
      return (*m)->embed(audio->input_features, audio->is_longer);
    }
    return mismatch();
  }
  const auto* text = std::get_if<TextInput>(&input);
  if (!text) return mismatch();
  return std::visit(
      Overloaded{[&](BertModel& m) { return m.encode(text->input_ids, text->attention_mask); },
                 [&](DistilBertModel& m) { return m.embed(text->input_ids, text->attention_mask); },
                 [&](ModernBertModel& m) { return m.embed(text->input_ids, text->attention_mask); },
                 [&](OpenClipTextModel& m) { return m.forward(text->input_ids); },
                 [&](auto&) { return mismatch(); }},
      tower_);
}

EncoderResult<at::Tensor> Encoder::encode_text(const at::Tensor& input_ids,
                                               const at::Tensor& attention_mask) {
  return encode(TextInput{input_ids, attention_mask});
}

EncoderResult<std::uint64_t> Encoder::max_seq_length() const {
  auto no_sequence = [&]() -> EncoderResult<std::uint64_t> {
    return encoder_config_error(
        fmt::format("max_seq_length is a token-sequence property and this encoder consumes {} "
                    "input; it has no sequence capacity",
                    to_string(modality())));
  };
  return std::visit(
      Overloaded{[](const OpenClipTextModel& m) -> EncoderResult<std::uint64_t> {
                   return m.context_length();
                 },
                 [&](const OpenClipVisionModel&) { return no_sequence(); },
                 [&](const std::unique_ptr<HtsatAudioModel>&) { return no_sequence(); },
                 [](const auto& m) -> EncoderResult<std::uint64_t> {
                   return m.max_position_embeddings();
                 }},
      tower_);
}

EncoderResult<std::uint64_t> Encoder::image_size() const {
  if (const auto* m = std::get_if<OpenClipVisionModel>(&tower_)) return m->config().image_size;
  return not_a_property_of("image_size", Modality::Image, modality());
}
EncoderResult<std::array<float, 3>> Encoder::preprocess_mean() const {
  if (const auto* m = std::get_if<OpenClipVisionModel>(&tower_)) return m->config().mean;
  return not_a_property_of("preprocess_mean", Modality::Image, modality());
}
EncoderResult<std::array<float, 3>> Encoder::preprocess_std() const {
  if (const auto* m = std::get_if<OpenClipVisionModel>(&tower_)) return m->config().std;
  return not_a_property_of("preprocess_std", Modality::Image, modality());
}
EncoderResult<std::uint64_t> Encoder::num_mel_bins() const {
  if (const auto* m = std::get_if<std::unique_ptr<HtsatAudioModel>>(&tower_)) {
    return (*m)->num_mel_bins();
  }
  return not_a_property_of("num_mel_bins", Modality::Audio, modality());
}

EncoderResult<EncoderInput> Encoder::probe_input(at::Device device) const {
  return guard_encoder([&] {
    if (const auto* m = std::get_if<OpenClipVisionModel>(&tower_)) {
      const auto side = static_cast<std::int64_t>(m->config().image_size);
      return EncoderInput{ImageInput{
          at::zeros({1, 3, side, side}, at::TensorOptions().dtype(m->dtype()).device(device))}};
    }
    if (const auto* m = std::get_if<std::unique_ptr<HtsatAudioModel>>(&tower_)) {
      const auto bins = static_cast<std::int64_t>((*m)->num_mel_bins());
      return EncoderInput{AudioInput{
          at::zeros({1, 4, 4, bins}, at::TensorOptions().dtype((*m)->dtype()).device(device)),
          {true}}};
    }
    auto options = at::TensorOptions().dtype(at::kInt).device(device);
    return EncoderInput{TextInput{at::zeros({1, 4}, options), at::ones({1, 4}, options)}};
  });
}

AdapterWalks& Encoder::walks() {
  return std::visit(
      Overloaded{[](std::unique_ptr<HtsatAudioModel>& m) -> AdapterWalks& { return *m; },
                 [](auto& m) -> AdapterWalks& { return m; }},
      tower_);
}

void Encoder::set_training(bool on) {
  walks().set_training(on);
  std::visit(Overloaded{[&](ModernBertModel& m) { m.set_tower_training(on); },
                        [&](OpenClipTextModel& m) { m.set_tower_training(on); },
                        [&](OpenClipVisionModel& m) { m.set_tower_training(on); },
                        [&](std::unique_ptr<HtsatAudioModel>& m) { m->set_tower_training(on); },
                        [](auto&) {}},
             tower_);
}
void Encoder::set_adapter_dropout(bool on) {
  walks().set_adapter_dropout(on);
}
std::vector<at::Tensor> Encoder::trainable_vars() {
  return walks().trainable_tensors();
}
EncoderResult<lora::TensorMap> Encoder::export_adapter_tensors() {
  return walks().named_adapter_tensors();
}
EncoderResult<void> Encoder::import_adapter_tensors(const lora::TensorMap& tensors) {
  return walks().import_adapter_tensors(tensors);
}
lora::CounterMap Encoder::dropout_positions() {
  return walks().dropout_positions();
}
void Encoder::restore_dropout_positions(const lora::CounterMap& positions) {
  walks().restore_dropout_positions(positions);
}

}  // namespace tavro::encoders
