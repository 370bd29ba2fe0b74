#include "encoders/quantized_base_lookup.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

namespace tavro::encoders {

namespace {

lora::LoraResult<at::Tensor> dense_view(const std::shared_ptr<const model::DenseTensor>& dense) {
  at::ScalarType t;
  switch (dense->dtype) {
    case model::SafetensorsDtype::F32: t = at::kFloat; break;
    case model::SafetensorsDtype::F16: t = at::kHalf; break;
    case model::SafetensorsDtype::BF16: t = at::kBFloat16; break;
    default:
      return lora::tensor_error(fmt::format("kept linear: dense dtype {} is not a compute dtype",
                                            model::safetensors_dtype_name(dense->dtype)));
  }
  std::vector<std::int64_t> shape(dense->shape.begin(), dense->shape.end());
  return lora::guard_tensor([&] {
    // The bases are frozen and never written: the view shares the loader's
    // bytes and keeps them alive.
    auto keep = dense;
    return at::from_blob(
        const_cast<std::uint8_t*>(dense->bytes.data()), shape, [keep](void*) {},
        at::TensorOptions().dtype(t));
  });
}

}  // namespace

WeightSource quantized_base_lookup(
    std::shared_ptr<const std::map<std::string, model::GgufLinear>> layers) {
  return [layers](std::string_view path) -> lora::LoraResult<std::optional<lora::FrozenBase>> {
    if (layers->empty()) return std::nullopt;
    auto it = layers->find(std::string(path));
    if (it == layers->end()) return std::nullopt;
    const model::GgufLinear& entry = it->second;
    std::optional<at::Tensor> bias;
    if (entry.bias) {
      auto b = dense_view(entry.bias);
      if (!b) return std::unexpected(b.error());
      bias = *b;
    }
    if (const auto* dense = std::get_if<std::shared_ptr<const model::DenseTensor>>(&entry.weight)) {
      auto w = dense_view(*dense);
      if (!w) return std::unexpected(w.error());
      return lora::FrozenBase(lora::PlainLinear{*w, bias});
    }
    const auto& quantized = std::get<std::shared_ptr<const kernels::QuantizedWeight>>(entry.weight);
    auto q = lora::QuantizedLinear::create(quantized, bias);
    if (!q) return std::unexpected(q.error());
    return lora::FrozenBase(std::move(*q));
  };
}

}  // namespace tavro::encoders
