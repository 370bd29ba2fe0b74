#pragma once

// The OpenCLIP vision tower: patch convolution, class token and positions,
// the shared blocks under "visual.transformer.resblocks", then the class
// token (or the mean of the patch tokens) through ln_post and the
// projection. Embeddings leave unnormalised. Adapters are keyed
// "visual.resblocks.<i>.<slot>".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/clip_block.h"
#include "encoders/clip_config.h"

namespace tavro::encoders {

class OpenClipVisionModel : public AdapterWalks {
 public:
  // A plain build over a checkpoint source already scoped to "visual".
  [[nodiscard]] static EncoderResult<OpenClipVisionModel> create(
      const lora::ParamBuilder& source, const OpenClipVisionConfig& config);
  // Adapted slots per the options' settings, from their adapter file or
  // created in `variables`.
  [[nodiscard]] static EncoderResult<OpenClipVisionModel> load(
      const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
      const OpenClipVisionConfig& config, at::Device device,
      std::shared_ptr<lora::VarMap> variables);

  // pixel_values [batch, 3, image_size, image_size] -> [batch, embed_dim].
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& pixel_values) const;

  const OpenClipVisionConfig& config() const { return config_; }
  at::ScalarType dtype() const;
  void set_tower_training(bool on) { training_ = on; }
  bool training() const { return training_; }

 private:
  OpenClipVisionModel() = default;
  [[nodiscard]] static EncoderResult<OpenClipVisionModel> build(
      const lora::ParamBuilder& source, const OpenClipVisionConfig& config,
      const LayerContextProvider& contexts);
  std::vector<NamedSlot> slots() override;

  std::vector<ResidualAttentionBlock> blocks_;
  OpenClipVisionConfig config_;
  at::Tensor conv1_;
  at::Tensor class_embedding_;
  at::Tensor positional_embedding_;
  std::optional<LayerNorm> ln_pre_;
  std::optional<LayerNorm> ln_post_;
  at::Tensor proj_;
  bool training_ = false;
};

}  // namespace tavro::encoders
