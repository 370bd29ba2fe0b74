#include "lora/frozen_base.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "kernels/ops/ops.h"
#include "lora/tensor_util.h"

namespace tavro::lora {

LoraResult<QuantizedLinear> QuantizedLinear::create(
    std::shared_ptr<const kernels::QuantizedWeight> weight, std::optional<at::Tensor> bias) {
  if (weight->shape.size() != 2) {
    return config_error(
        fmt::format("QuantizedLinear: weight must be rank 2 [out_features, in_features], got {}",
                    kernels::shape_text(weight->shape)));
  }
  if (bias && (bias->dim() != 1 || static_cast<std::uint64_t>(bias->size(0)) != weight->shape[0])) {
    return config_error(fmt::format("QuantizedLinear: bias shape {} must be [out_features] = [{}]",
                                    dims_text(bias->sizes()), weight->shape[0]));
  }
  return QuantizedLinear(std::move(weight), std::move(bias));
}

namespace {

LoraResult<std::uint64_t> plain_dim(const at::Tensor& weight, int axis) {
  if (weight.dim() < 2) {
    return tensor_error(fmt::format("unexpected rank, expected: 2, got: {} ({})", weight.dim(),
                                    dims_text(weight.sizes())));
  }
  return static_cast<std::uint64_t>(weight.size(axis));
}

}  // namespace

LoraResult<std::uint64_t> FrozenBase::in_features() const {
  if (const auto* q = quantized()) return q->in_features();
  return plain_dim(plain()->weight, 1);
}

LoraResult<std::uint64_t> FrozenBase::out_features() const {
  if (const auto* q = quantized()) return q->out_features();
  return plain_dim(plain()->weight, 0);
}

LoraResult<at::Tensor> FrozenBase::forward(const at::Tensor& x) const {
  if (const auto* p = plain()) {
    return guard_tensor([&] {
      at::Tensor xw =
          x.scalar_type() == p->weight.scalar_type() ? x : x.to(p->weight.scalar_type());
      // One GEMM with the bias as its accumulator: a separate add would
      // write the whole output a second time.
      if (!p->bias) return at::linear(xw, p->weight);
      if (p->bias->scalar_type() == p->weight.scalar_type()) {
        return at::linear(xw, p->weight, *p->bias);
      }
      return at::linear(xw, p->weight) + *p->bias;
    });
  }
  const QuantizedLinear& q = *quantized();
  at::ScalarType in_dtype = x.scalar_type();
  auto x32 = guard_tensor([&] { return in_dtype == at::kFloat ? x : x.to(at::kFloat); });
  if (!x32) return std::unexpected(x32.error());
  auto y = kernels::apply_quant_matmul_grad(*x32, kernels::QuantMatmulGrad{q.weight()});
  if (!y) return tensor_error(y.error().display());
  return guard_tensor([&] {
    at::Tensor out = *y;
    if (q.bias())
      out = out + (q.bias()->scalar_type() == at::kFloat ? *q.bias() : q.bias()->to(at::kFloat));
    return in_dtype == at::kFloat ? out : out.to(in_dtype);
  });
}

LoraResult<bool> check_base_weight(const FrozenBase& base) {
  const PlainLinear* p = base.plain();
  if (!p) return false;
  switch (training_role(p->weight)) {
    case TrainingRole::Variable: return true;
    case TrainingRole::FrozenLeaf: return false;
    case TrainingRole::Tracked: break;
  }
  return config_error(
      "LoraLinear: base weight is a TRACKED tensor (carries an operation) but is not a variable — "
      "a LoRA base must be either a true frozen leaf or an explicitly trainable variable; a "
      "tracked "
      "non-variable base would silently lose its own gradient contribution");
}

LoraResult<std::optional<at::Tensor>> frozen_bias_pack(const std::optional<at::Tensor>& bias,
                                                       at::ScalarType weight_dtype,
                                                       std::uint64_t out_features,
                                                       std::uint64_t rank) {
  if (!bias) return std::optional<at::Tensor>();
  if (bias->dim() != 1 || static_cast<std::uint64_t>(bias->size(0)) != out_features) {
    return config_error(fmt::format("LoraLinear: base bias must be [{}], got {}", out_features,
                                    dims_text(bias->sizes())));
  }
  if (bias->scalar_type() != weight_dtype) {
    return config_error(
        fmt::format("LoraLinear: base bias dtype {} must match the base weight's dtype {}",
                    dtype_name(bias->scalar_type()), dtype_name(weight_dtype)));
  }
  switch (training_role(*bias)) {
    case TrainingRole::Variable: return std::optional<at::Tensor>();
    case TrainingRole::Tracked:
      return config_error(
          "LoraLinear: base bias is a TRACKED tensor (carries an operation) but is not a variable "
          "— a LoRA base bias must be either a true frozen leaf or an explicitly trainable "
          "variable; a tracked non-variable bias would silently lose its own gradient "
          "contribution");
    case TrainingRole::FrozenLeaf: break;
  }
  return guard_tensor([&] {
    auto r = static_cast<std::int64_t>(rank);
    auto rows = static_cast<std::int64_t>((out_features + rank - 1) / rank);
    at::Tensor flat = bias->to(at::kFloat).contiguous();
    at::Tensor padded = at::zeros({rows * r}, flat.options());
    padded.narrow(0, 0, static_cast<std::int64_t>(out_features)).copy_(flat);
    return std::optional<at::Tensor>(padded.reshape({rows, r}));
  });
}

}  // namespace tavro::lora
