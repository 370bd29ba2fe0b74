#pragma once

// The OpenCLIP text tower: token and position embeddings, the shared
// blocks under a causal mask, ln_final, the state at each row's largest id
// (the end-of-text token, first place on ties), the projection, unit
// length. Adapters are keyed "resblocks.<i>.<slot>".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/clip_block.h"
#include "encoders/clip_config.h"

namespace tavro::encoders {

class OpenClipTextModel : public AdapterWalks {
 public:
  // A plain build over an opened checkpoint source, at its dtype.
  [[nodiscard]] static EncoderResult<OpenClipTextModel> create(const lora::ParamBuilder& source,
                                                               const OpenClipTextConfig& config);
  [[nodiscard]] static EncoderResult<OpenClipTextModel> load(
      const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
      const OpenClipTextConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables);

  // ids [batch, seq], seq at most context_length -> [batch, embed_dim].
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& ids) const;

  const OpenClipTextConfig& config() const { return config_; }
  std::uint64_t context_length() const { return config_.context_length; }
  void set_tower_training(bool on) { training_ = on; }
  bool training() const { return training_; }

 private:
  OpenClipTextModel() = default;
  [[nodiscard]] static EncoderResult<OpenClipTextModel> build(const lora::ParamBuilder& source,
                                                              const OpenClipTextConfig& config,
                                                              const LayerContextProvider& contexts);
  std::vector<NamedSlot> slots() override;

  std::vector<ResidualAttentionBlock> blocks_;
  OpenClipTextConfig config_;
  at::Tensor token_embedding_;
  at::Tensor positional_embedding_;
  std::optional<LayerNorm> ln_final_;
  at::Tensor text_projection_;
  at::Tensor causal_mask_;
  bool training_ = false;
};

// context x context in `dtype`: 0 on and below the diagonal, the dtype's most
// negative finite value above it.
[[nodiscard]] EncoderResult<at::Tensor> build_causal_mask(std::uint64_t context,
                                                          at::ScalarType dtype, at::Device device);

}  // namespace tavro::encoders
