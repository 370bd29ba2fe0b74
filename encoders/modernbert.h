#pragma once

// The ModernBERT text tower: pre-norm layers with one packed qkv
// projection, rotary positions, global layers alternating with
// sliding-window (local) ones, and a GeGLU feed-forward; no biases. Also
// its rotary tables, the once-per-forward flash decision with the padded
// transport that a flash kernel would ride (mask analysis, gather indices,
// unpad and repad), and the sliding-window band cache.

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/encoder_config.h"
#include "encoders/text_tower.h"

namespace tavro::encoders {

// The largest table (positions x head_dim values) the rotary tables build:
// the configuration sizes them before any weight can vouch for it.
inline constexpr std::uint64_t kMaxRopeTableElements = std::uint64_t{1} << 26;

// Cosine and sine tables of one theta ("rotate-half": both halves of a row
// equal), with one cached cast and one cached pack.
class RopeTables {
 public:
  [[nodiscard]] static EncoderResult<std::shared_ptr<RopeTables>> create(
      std::uint64_t head_dim, std::uint64_t max_position_embeddings, at::Device device,
      double theta);

  // cos, sin as [1, 1, positions, head_dim] in `dtype`.
  [[nodiscard]] EncoderResult<std::pair<at::Tensor, at::Tensor>> tables(at::ScalarType dtype);
  // [2, 1, 1, positions, head_dim]: cosines then sines.
  [[nodiscard]] EncoderResult<at::Tensor> pack(at::ScalarType dtype);
  // x [batch, heads, seq, head_dim] rotated by position.
  [[nodiscard]] EncoderResult<at::Tensor> rotate(const at::Tensor& x);

  const at::Tensor& cos() const { return cos_; }
  const at::Tensor& sin() const { return sin_; }

 private:
  RopeTables(at::Tensor cos, at::Tensor sin) : cos_(std::move(cos)), sin_(std::move(sin)) {}
  at::Tensor cos_, sin_;
  std::mutex table_mu_, pack_mu_;
  std::optional<std::pair<at::Tensor, at::Tensor>> table_entry_;
  std::optional<at::Tensor> pack_entry_;
};

struct FlashDeclined {
  std::string_view reason;
  kernels::PredicateOutcome outcome;
};
struct FlashHolds {
  std::vector<std::uint64_t> lengths;
  at::Tensor gather;  // int32 [total] (row * seq + position)
  std::uint64_t total = 0;
  std::uint64_t seq = 0;
  bool dense = false;
};
using FlashDecision = std::variant<FlashDeclined, FlashHolds>;

// The cheap predicates (disabled op, device, architecture, dtype, head
// width), then the mask analysis.
[[nodiscard]] EncoderResult<FlashDecision> decide_flash_admission(at::Device device,
                                                                  at::ScalarType dtype,
                                                                  std::uint64_t head_dim,
                                                                  const at::Tensor& mask);
// The mask analysis alone: every row a prefix of ones, none empty.
[[nodiscard]] EncoderResult<FlashDecision> analyse_flash_mask(const at::Tensor& mask);
[[nodiscard]] EncoderResult<at::Tensor> unpad_gather_indices(
    const std::vector<std::uint64_t>& lengths, std::uint64_t seq, at::Device device);
[[nodiscard]] EncoderResult<at::Tensor> unpad_rows(const at::Tensor& x, const at::Tensor& gather);
[[nodiscard]] EncoderResult<at::Tensor> repad_rows(const at::Tensor& x, const at::Tensor& gather,
                                                   std::int64_t batch, std::int64_t seq);

// [1, 1, n, n]: 0 where |i - j| <= w, -10000 elsewhere.
[[nodiscard]] EncoderResult<at::Tensor> sliding_window_band(std::uint64_t n, std::uint64_t w,
                                                            at::Device device);

// The bands of the last few sequence lengths: a model sees many lengths,
// and a band per length kept for ever would grow without bound.
class BandCache {
 public:
  static constexpr std::size_t kCapacity = 4;
  [[nodiscard]] EncoderResult<at::Tensor> get(std::uint64_t n, std::uint64_t w, at::Device device);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::list<std::pair<std::uint64_t, at::Tensor>> entries_;  // most recent first
};

struct ModernBertLayer {
  // Wqkv, Wo, Wi, mlp.Wo: the adapter walk order.
  std::array<lora::AdaptedLinear, 4> linears;
  std::optional<std::uint64_t> window;
  std::shared_ptr<RopeTables> rope;
  std::optional<LayerNorm> attn_norm;
  LayerNorm mlp_norm;
  std::int64_t num_heads = 0;
  std::int64_t head_dim = 0;
};

class ModernBertModel : public AdapterWalks {
 public:
  static constexpr std::array<std::string_view, 4> kModuleNames = {"Wqkv", "Wo", "Wi", "mlp.Wo"};

  [[nodiscard]] static EncoderResult<ModernBertModel> load(
      const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
      const ModernBertConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables);
  [[nodiscard]] static EncoderResult<ModernBertModel> load_dir(
      const EncoderLoadOptions& options, const std::filesystem::path& checkpoint_dir,
      const std::vector<std::filesystem::path>& files, at::Device device,
      std::shared_ptr<lora::VarMap> variables);

  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& ids, const at::Tensor& mask,
                                                  std::vector<AttentionTrace>* traces = nullptr);
  [[nodiscard]] EncoderResult<at::Tensor> hidden_states(const at::Tensor& ids,
                                                        const at::Tensor& mask) {
    return forward(ids, mask);
  }
  [[nodiscard]] EncoderResult<at::Tensor> embed(const at::Tensor& ids, const at::Tensor& mask);

  std::uint64_t hidden_size() const { return hidden_size_; }
  std::uint64_t max_position_embeddings() const { return max_positions_; }
  std::optional<std::uint64_t> local_window() const { return local_window_; }
  PoolingMode pooling() const { return pooling_; }
  const std::vector<ModernBertLayer>& layers() const { return layers_; }
  std::size_t cached_bands() const { return bands_->size(); }
  bool training() const { return training_; }
  void set_tower_training(bool on) { training_ = on; }

 private:
  ModernBertModel() = default;
  std::vector<NamedSlot> slots() override;
  EncoderResult<at::Tensor> attention(ModernBertLayer& layer, const at::Tensor& qkv,
                                      const at::Tensor& additive,
                                      const std::optional<at::Tensor>& band,
                                      const std::optional<CastMasks>& masks,
                                      const FlashDeclined& flash, AttentionTrace& trace);

  std::optional<std::uint64_t> local_window_;
  std::vector<ModernBertLayer> layers_;
  at::Tensor tok_embeddings_;
  std::optional<LayerNorm> embeddings_norm_;
  std::optional<LayerNorm> final_norm_;
  std::uint64_t hidden_size_ = 0;
  std::uint64_t max_positions_ = 0;
  std::shared_ptr<BandCache> bands_ = std::make_shared<BandCache>();
  bool training_ = false;
  PoolingMode pooling_ = PoolingMode::Mean;
};

}  // namespace tavro::encoders
