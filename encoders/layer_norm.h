#pragma once

// The layer normalisation of every encoder tower: affine parameters loaded
// from a checkpoint scope (the legacy gamma/beta names accepted under a
// prefix ending in "LayerNorm"), normalisation over the last axis by the
// fused op when admitted, else by its own eager composition; on the CPU by
// the tensor library's layer norm.

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

#include "encoders/encoder_error.h"
#include "lora/var_store.h"

namespace tavro::encoders {

class LayerNorm {
 public:
  [[nodiscard]] static EncoderResult<LayerNorm> create(std::uint64_t size, bool with_bias,
                                                       const lora::ParamBuilder& scope, double eps);
  LayerNorm(at::Tensor weight, std::optional<at::Tensor> bias, double eps)
      : weight_(std::move(weight)), bias_(std::move(bias)), eps_(eps) {}

  [[nodiscard]] EncoderResult<at::Tensor> forward(const at::Tensor& x) const;
  // The eager composition: f32 working precision for 16-bit inputs.
  [[nodiscard]] EncoderResult<at::Tensor> slow(const at::Tensor& x) const;

  const at::Tensor& weight() const { return weight_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }
  double eps() const { return eps_; }

 private:
  [[nodiscard]] EncoderResult<at::Tensor> library(const at::Tensor& x) const;
  [[nodiscard]] EncoderResult<void> check_dtypes(const at::Tensor& x) const;

  at::Tensor weight_;
  std::optional<at::Tensor> bias_;
  double eps_;
};

}  // namespace tavro::encoders
