#pragma once

// The one handle fine-tuning holds on a loaded encoder tower, whatever its
// architecture: the modality it consumes, its embedding forward over a
// batch of that modality, the walks over its adapted linears, and the
// preprocessing facts the data side prepares batches with.

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/bert.h"
#include "encoders/clip_text.h"
#include "encoders/clip_vision.h"
#include "encoders/distilbert.h"
#include "encoders/htsat_audio.h"
#include "encoders/modernbert.h"

namespace tavro::encoders {

enum class Modality : std::uint8_t { Text, Image, Audio };
std::string_view to_string(Modality modality);

struct TextInput {
  at::Tensor input_ids;       // [batch, seq]
  at::Tensor attention_mask;  // [batch, seq]
};
struct ImageInput {
  at::Tensor pixel_values;  // [batch, 3, size, size]
};
struct AudioInput {
  at::Tensor input_features;
  std::vector<bool> is_longer;
};
using EncoderInput = std::variant<TextInput, ImageInput, AudioInput>;

class Encoder {
 public:
  explicit Encoder(BertModel tower) : tower_(std::move(tower)) {}
  explicit Encoder(DistilBertModel tower) : tower_(std::move(tower)) {}
  explicit Encoder(ModernBertModel tower) : tower_(std::move(tower)) {}
  explicit Encoder(OpenClipTextModel tower) : tower_(std::move(tower)) {}
  explicit Encoder(OpenClipVisionModel tower) : tower_(std::move(tower)) {}
  explicit Encoder(HtsatAudioModel tower)
      : tower_(std::make_unique<HtsatAudioModel>(std::move(tower))) {}

  Modality modality() const;
  [[nodiscard]] EncoderResult<at::Tensor> encode(const EncoderInput& input);
  [[nodiscard]] EncoderResult<at::Tensor> encode_text(const at::Tensor& input_ids,
                                                      const at::Tensor& attention_mask);
  [[nodiscard]] EncoderResult<std::uint64_t> max_seq_length() const;
  [[nodiscard]] EncoderResult<std::uint64_t> image_size() const;
  [[nodiscard]] EncoderResult<std::array<float, 3>> preprocess_mean() const;
  [[nodiscard]] EncoderResult<std::array<float, 3>> preprocess_std() const;
  [[nodiscard]] EncoderResult<std::uint64_t> num_mel_bins() const;
  // The smallest batch of the tower's modality: ids all zeros and mask all
  // ones [1, 4], one zero image in the patch weight's dtype, or zero mel
  // features [1, 4, 4, num_mel_bins] flagged longer.
  [[nodiscard]] EncoderResult<EncoderInput> probe_input(at::Device device) const;

  void set_training(bool on);
  void set_adapter_dropout(bool on);
  std::vector<at::Tensor> trainable_vars();
  [[nodiscard]] EncoderResult<lora::TensorMap> export_adapter_tensors();
  [[nodiscard]] EncoderResult<void> import_adapter_tensors(const lora::TensorMap& tensors);
  lora::CounterMap dropout_positions();
  void restore_dropout_positions(const lora::CounterMap& positions);

 private:
  AdapterWalks& walks();
  std::variant<BertModel, DistilBertModel, ModernBertModel, OpenClipTextModel, OpenClipVisionModel,
               std::unique_ptr<HtsatAudioModel>>
      tower_;
};

}  // namespace tavro::encoders
