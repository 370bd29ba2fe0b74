#pragma once

// The BERT text tower (bert, roberta, camembert, xlm-roberta checkpoints):
// token ids and an attention mask to one hidden-state row per token
// (post-norm layers, exact GELU), and through sentence pooling to one
// embedding per row. Checkpoints saved with a task head keep the encoder
// under "bert."; bare ones at the root.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/attention.h"
#include "encoders/encoder_config.h"
#include "encoders/encoder_error.h"
#include "encoders/layer_norm.h"
#include "encoders/text_tower.h"
#include "lora/lora_linear.h"
#include "lora/var_store.h"

namespace tavro::encoders {

class BertModel : public AdapterWalks {
 public:
  static constexpr std::array<std::string_view, 6> kModuleNames = {
      "query", "key", "value", "dense", "intermediate_dense", "output_dense"};

  [[nodiscard]] static EncoderResult<BertModel> load(
      const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
      const BertConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables);
  // Reads config.json in `checkpoint_dir` first; a non-gelu activation is
  // refused before any weight is read.
  [[nodiscard]] static EncoderResult<BertModel> load_dir(
      const EncoderLoadOptions& options, const std::filesystem::path& checkpoint_dir,
      const std::vector<std::filesystem::path>& files, at::Device device,
      std::shared_ptr<lora::VarMap> variables);

  // ids [batch, seq] integer, mask [batch, seq] any numeric ->
  // [batch, seq, hidden]. `traces`, when given, receives each layer's
  // attention choice.
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& ids, const at::Tensor& mask,
                                                  std::vector<AttentionTrace>* traces = nullptr);
  [[nodiscard]] EncoderResult<at::Tensor> encode(const at::Tensor& ids, const at::Tensor& mask);

  std::uint64_t hidden_size() const { return hidden_size_; }
  std::uint64_t max_position_embeddings() const { return max_positions_; }
  PoolingMode pooling() const { return pooling_; }
  const std::vector<PostNormLayer>& layers() const { return layers_; }

 private:
  BertModel() = default;
  std::vector<NamedSlot> slots() override;

  at::Tensor word_embeddings_;
  at::Tensor position_embeddings_;
  at::Tensor token_type_embeddings_;
  std::optional<LayerNorm> embedding_norm_;
  std::vector<PostNormLayer> layers_;
  std::uint64_t hidden_size_ = 0;
  std::uint64_t max_positions_ = 0;
  PoolingMode pooling_ = PoolingMode::Mean;
};

}  // namespace tavro::encoders
