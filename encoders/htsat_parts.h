#pragma once

// The pieces of the HTSAT audio tower below its stages: the time resize of
// the mel input, the Swin window helpers (partition, relative-position
// index, shifted-window mask, the quadrant selection of patch merging), and
// the patch embedding that fuses a clip's global view with its three local
// views through the attentional feature fusion block.

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/encoder_error.h"
#include "encoders/htsat_config.h"
#include "encoders/layer_norm.h"
#include "lora/var_store.h"

namespace tavro::encoders {

// Bicubic resampling (aligned corners, kernel parameter -0.75) of axis 2 of
// a [a, b, T, d] tensor to `target_len`. The weights are built in f32 on
// the host, four taps per output frame (clamped at the borders); the
// resize gathers the taps and sums them, which is the product with the
// L x T weight matrix without its L x (T - 4) zeros.
class TimeResize {
 public:
  TimeResize(std::uint64_t target_len, at::Device device)
      : target_len_(target_len), device_(device) {}

  // z itself when T already equals the target; an empty time axis is
  // refused.
  [[nodiscard]] EncoderResult<at::Tensor> apply(const at::Tensor& z) const;
  struct Taps {
    at::Tensor index;   // [L, 4] int64, input frames clamped to [0, T - 1]
    at::Tensor weight;  // [L, 4] f32
  };
  static Taps taps(std::uint64_t target_len, std::int64_t frames);
  // The same weights as a dense [L, T] matrix, taps on one border frame
  // accumulated.
  static at::Tensor weights(std::uint64_t target_len, std::int64_t frames);

  std::uint64_t target_len() const { return target_len_; }

 private:
  std::uint64_t target_len_;
  at::Device device_;
};

// x [a, h, 2, w, 2, c] at row parity r and column parity s -> contiguous
// [a, h, w, c].
[[nodiscard]] EncoderResult<at::Tensor> merge_quadrant(const at::Tensor& x, std::int64_t r,
                                                       std::int64_t s);

// x [B, H, W, C] -> [B * (H/w) * (W/w), w, w, C], windows row-major.
at::Tensor window_partition(const at::Tensor& x, std::int64_t w);

// For window side w, the N x N (N = w^2) index into the (2w - 1)^2-row bias
// table, flattened; int64 on `device`.
at::Tensor relative_position_index(std::int64_t w, at::Device device);

// [nW, w^2, w^2] in `dtype`: -100 between positions of different shift
// regions, 0 within one.
at::Tensor shifted_window_mask(std::int64_t height, std::int64_t width, std::int64_t w,
                               std::int64_t shift, at::Device device, at::ScalarType dtype);

// A batch norm in evaluation form: running statistics, affine.
struct EvalBatchNorm {
  at::Tensor weight, bias, running_mean, running_var;
  double eps = 0;

  [[nodiscard]] static EncoderResult<EvalBatchNorm> load(const lora::ParamBuilder& scope,
                                                         std::uint64_t channels, double eps);
  at::Tensor forward(const at::Tensor& x) const;
};

// A 1x1 convolution with bias.
struct PointwiseConv {
  at::Tensor weight, bias;

  [[nodiscard]] static EncoderResult<PointwiseConv> load(const lora::ParamBuilder& scope,
                                                         std::uint64_t in, std::uint64_t out);
  at::Tensor forward(const at::Tensor& x) const;
};

// Attentional feature fusion: weights w = sigmoid(local(x + r) +
// global(mean(x + r))), result 2 x w + 2 r (1 - w).
struct HtsatAffBlock {
  PointwiseConv local_in, local_out, global_in, global_out;
  EvalBatchNorm local_norm_in, local_norm_out, global_norm_in, global_norm_out;

  [[nodiscard]] static EncoderResult<HtsatAffBlock> load(const lora::ParamBuilder& scope,
                                                         std::uint64_t width, std::uint64_t inner,
                                                         double eps);
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x, const at::Tensor& r) const;
};

class HtsatPatchEmbed {
 public:
  [[nodiscard]] static EncoderResult<HtsatPatchEmbed> create(const lora::ParamBuilder& scope,
                                                             const HtsatAudioConfig& config);

  // x [B, 4, spec_size, spec_size], one flag per clip -> tokens [B, N, F].
  // The capture slots, when given, receive the local-view projection and
  // the fusion block's output.
  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x,
                                                  const std::vector<bool>& is_longer,
                                                  at::Tensor* local_capture = nullptr,
                                                  at::Tensor* fused_capture = nullptr) const;
  // A convolution with the mel_conv2d weight at stride = kernel, as one
  // matrix product over all tiles: [n, 1, h, w] -> [n, F, h / p, w / 3p].
  [[nodiscard]] EncoderResult<at::Tensor> tile_nonoverlapping(const at::Tensor& z) const;

  const at::Tensor& proj_weight() const { return proj_weight_; }

 private:
  HtsatPatchEmbed() = default;

  std::uint64_t spec_size_ = 0;
  std::int64_t stride_ = 0;
  std::optional<LayerNorm> norm_;
  at::Tensor mel_weight_, mel_bias_;
  at::Tensor proj_weight_, proj_bias_;
  std::optional<HtsatAffBlock> fusion_;
};

}  // namespace tavro::encoders
