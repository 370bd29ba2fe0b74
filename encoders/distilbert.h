#pragma once

// The DistilBERT text tower: BERT's post-norm layers without token types,
// its encoder always under "distilbert." in the checkpoint. Adapters carry
// the layer name "layer.{i}.{slot}" (q_lin, k_lin, v_lin, out_lin, lin1,
// lin2) in creation, files, export, import and dropout state alike, so a
// fine-tuned tower is served from its own adapter file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/encoder_config.h"
#include "encoders/text_tower.h"

namespace tavro::encoders {

class DistilBertModel : public AdapterWalks {
 public:
  static constexpr std::array<std::string_view, 6> kModuleNames = {"q_lin",   "k_lin", "v_lin",
                                                                   "out_lin", "lin1",  "lin2"};

  [[nodiscard]] static EncoderResult<DistilBertModel> load(
      const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
      const DistilBertConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables);
  // Reads config.json in `checkpoint_dir` first; a non-gelu activation is
  // refused before any weight is read.
  [[nodiscard]] static EncoderResult<DistilBertModel> load_dir(
      const EncoderLoadOptions& options, const std::filesystem::path& checkpoint_dir,
      const std::vector<std::filesystem::path>& files, at::Device device,
      std::shared_ptr<lora::VarMap> variables);

  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& ids, const at::Tensor& mask,
                                                  std::vector<AttentionTrace>* traces = nullptr);
  [[nodiscard]] EncoderResult<at::Tensor> embed(const at::Tensor& ids, const at::Tensor& mask);

  std::uint64_t dim() const { return dim_; }
  std::uint64_t max_position_embeddings() const { return max_positions_; }
  PoolingMode pooling() const { return pooling_; }
  const std::vector<PostNormLayer>& layers() const { return layers_; }

 private:
  DistilBertModel() = default;
  std::vector<NamedSlot> slots() override;

  std::vector<PostNormLayer> layers_;
  at::Tensor word_embeddings_;
  at::Tensor position_embeddings_;
  std::optional<LayerNorm> embedding_norm_;
  std::uint64_t dim_ = 0;
  std::uint64_t max_positions_ = 0;
  PoolingMode pooling_ = PoolingMode::Mean;
};

}  // namespace tavro::encoders
