#pragma once

// The HTSAT audio tower of CLAP checkpoints: four-channel mel features
// [B, 4, T, num_mel_bins] with one "is longer" flag per clip -> input batch
// norm over the mel bins -> time resize to spec_width -> folded into a
// square image -> fused patch embedding -> Swin stages -> final norm and
// mean pooling -> audio_projection -> unit-length rows [B, projection_dim].
// Checkpoint tensors lie under "audio_model.audio_encoder" and
// "audio_projection"; adapters are keyed "layers.<i>.blocks.<j>.<slot>",
// "layers.<i>.downsample.reduction" and "audio_projection.linear1|2".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/htsat_config.h"
#include "encoders/htsat_parts.h"
#include "encoders/htsat_swin.h"

namespace tavro::encoders {

class HtsatAudioEncoder {
 public:
  [[nodiscard]] static EncoderResult<HtsatAudioEncoder> build(const lora::ParamBuilder& scope,
                                                              const HtsatAudioConfig& config,
                                                              const HtsatAdapterContexts& contexts);

  struct Patches {
    at::Tensor tokens;    // [B, grid_h * grid_w, patch_embeds_hidden_size]
    std::int64_t frames;  // rows of the folded image
  };
  [[nodiscard]] EncoderResult<Patches> embed_patches(const at::Tensor& features,
                                                     const std::vector<bool>& is_longer) const;
  // Stages, final norm, mean over the last grid -> [B, hidden_size].
  [[nodiscard]] EncoderResult<at::Tensor> forward_stages(const at::Tensor& tokens,
                                                         std::int64_t frames) const;

  const HtsatPatchEmbed& patch_embed() const { return *patch_embed_; }
  std::vector<HtsatStage>& stages() { return stages_; }
  const std::vector<HtsatStage>& stages() const { return stages_; }

 private:
  HtsatAudioEncoder() = default;

  std::optional<TimeResize> time_resize_;
  std::optional<EvalBatchNorm> batch_norm_;
  std::optional<HtsatPatchEmbed> patch_embed_;
  std::vector<HtsatStage> stages_;
  std::optional<LayerNorm> norm_;
  std::int64_t freq_ratio_ = 0;
  std::array<std::int64_t, 2> patch_stride_ = {0, 0};
};

struct HtsatProjection {
  std::optional<lora::AdaptedLinear> linear1;
  std::optional<lora::AdaptedLinear> linear2;
  // As declared; only "relu" and "gelu" compute, checked at every forward.
  std::string activation;

  [[nodiscard]] static EncoderResult<HtsatProjection> build(const lora::ParamBuilder& scope,
                                                            const HtsatAudioConfig& config,
                                                            const AdapterBuildContext& context);
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x) const;
};

class HtsatAudioModel : public AdapterWalks {
 public:
  // A plain build over a checkpoint source at the checkpoint's root: no
  // slot is adapted.
  [[nodiscard]] static EncoderResult<HtsatAudioModel> create(const lora::ParamBuilder& source,
                                                             const HtsatAudioConfig& config);
  // Adapted slots per the options' settings, from their adapter file or
  // created in `variables`.
  [[nodiscard]] static EncoderResult<HtsatAudioModel> load(
      const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
      const HtsatAudioConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables);
  // The tower builder: refusals first, then the encoder under
  // "audio_model.audio_encoder" and the projection under "audio_projection".
  [[nodiscard]] static EncoderResult<HtsatAudioModel> build(
      const lora::ParamBuilder& source, const HtsatAudioConfig& config,
      const HtsatAdapterContexts& contexts, const AdapterBuildContext& projection_context);

  // features [B, 4, T, num_mel_bins], one flag per clip -> [B, projection_dim].
  [[nodiscard]] EncoderResult<at::Tensor> embed(const at::Tensor& features,
                                                const std::vector<bool>& is_longer) const;

  // The adapter slots in walk order: every stage's blocks and reduction,
  // then the projection's two linears.
  std::vector<NamedSlot> adapted_slots() { return slots(); }

  const HtsatAudioConfig& config() const { return config_; }
  const HtsatAudioEncoder& encoder() const { return *encoder_; }
  std::uint64_t num_mel_bins() const { return config_.num_mel_bins; }
  std::uint64_t projection_dim() const { return config_.projection_dim; }
  at::ScalarType dtype() const;
  void set_tower_training(bool on) { training_ = on; }
  bool training() const { return training_; }

 private:
  HtsatAudioModel() = default;
  std::vector<NamedSlot> slots() override;

  std::optional<HtsatAudioEncoder> encoder_;
  std::optional<HtsatProjection> projection_;
  HtsatAudioConfig config_;
  bool training_ = false;
};

}  // namespace tavro::encoders
