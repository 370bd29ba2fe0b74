#pragma once

// The base linear a low-rank adapter sits on, which training leaves alone: a
// plain weight (and optional bias) in a floating dtype, or a weight kept in
// its GGML block format. Also the checks that decide how a base takes part in
// training: whether its weight is a trainable variable, and whether its bias
// can ride in the fused kernel's pack.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <ATen/core/Tensor.h>

#include "kernels/quantized_weight.h"
#include "lora/lora_error.h"

namespace tavro::lora {

struct PlainLinear {
  at::Tensor weight;  // [out_features, in_features]
  std::optional<at::Tensor> bias;
};

class QuantizedLinear {
 public:
  // The weight must be [out_features, in_features]; a bias [out_features].
  [[nodiscard]] static LoraResult<QuantizedLinear> create(
      std::shared_ptr<const kernels::QuantizedWeight> weight, std::optional<at::Tensor> bias);

  const std::shared_ptr<const kernels::QuantizedWeight>& weight() const { return weight_; }
  const std::optional<at::Tensor>& bias() const { return bias_; }
  std::uint64_t out_features() const { return weight_->shape[0]; }
  std::uint64_t in_features() const { return weight_->shape[1]; }

 private:
  QuantizedLinear(std::shared_ptr<const kernels::QuantizedWeight> w, std::optional<at::Tensor> b)
      : weight_(std::move(w)), bias_(std::move(b)) {}
  std::shared_ptr<const kernels::QuantizedWeight> weight_;
  std::optional<at::Tensor> bias_;
};

class FrozenBase {
 public:
  FrozenBase(PlainLinear plain) : form_(std::move(plain)) {}
  FrozenBase(QuantizedLinear quantized) : form_(std::move(quantized)) {}

  const PlainLinear* plain() const { return std::get_if<PlainLinear>(&form_); }
  const QuantizedLinear* quantized() const { return std::get_if<QuantizedLinear>(&form_); }

  [[nodiscard]] LoraResult<std::uint64_t> in_features() const;
  [[nodiscard]] LoraResult<std::uint64_t> out_features() const;

  // Plain: x in the weight's dtype, y in the weight's dtype. Quantized: the
  // product in f32, y in x's dtype.
  [[nodiscard]] LoraResult<at::Tensor> forward(const at::Tensor& x) const;

 private:
  std::variant<PlainLinear, QuantizedLinear> form_;
};

// Whether the base weight is itself a trainable variable; a tracked
// non-variable weight is refused.
[[nodiscard]] LoraResult<bool> check_base_weight(const FrozenBase& base);

// The frozen-leaf bias in the fused kernel's layout, [ceil(out / rank), rank]
// f32, zero-padded; none without a bias or for a trainable one.
[[nodiscard]] LoraResult<std::optional<at::Tensor>> frozen_bias_pack(
    const std::optional<at::Tensor>& bias, at::ScalarType weight_dtype, std::uint64_t out_features,
    std::uint64_t rank);

}  // namespace tavro::lora
