#include "lora/seeded_var_map.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "lora/seeded.h"
#include "lora/tensor_util.h"

namespace tavro::lora {

namespace {

// Beyond this a parameter is refused rather than allocated: 2^32 f32 values
// are 16 GiB of host memory for one tensor.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 32;

double unit53(std::uint64_t s, std::uint64_t k) {
  return static_cast<double>(mix64(s + k * kGolden) >> 11) * 0x1p-53;
}

double normal(std::uint64_t s, std::uint64_t i) {
  double u1 = unit53(s, 2 * i + 1);
  double u2 = unit53(s, 2 * i + 2);
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

double kaiming_std(const VariableInit& init, at::IntArrayRef dims) {
  double gain = 1.0;
  switch (init.non_linearity) {
    case VariableInit::NonLinearity::ReLU: gain = std::sqrt(2.0); break;
    case VariableInit::NonLinearity::Linear: gain = 1.0; break;
    case VariableInit::NonLinearity::Sigmoid: gain = 1.0; break;
    case VariableInit::NonLinearity::Tanh: gain = 5.0 / 3.0; break;
    case VariableInit::NonLinearity::SELU: gain = 0.75; break;
    case VariableInit::NonLinearity::ExplicitGain: gain = init.gain; break;
  }
  double receptive = 1.0;
  for (std::size_t i = 2; i < dims.size(); ++i) receptive *= static_cast<double>(dims[i]);
  double fan = 1.0;
  if (init.fan == VariableInit::Fan::FanIn) {
    if (dims.size() >= 2) fan = static_cast<double>(dims[1]) * receptive;
  } else if (!dims.empty()) {
    fan = static_cast<double>(dims[0]) * receptive;
  }
  return gain / std::sqrt(fan);
}

}  // namespace

std::uint64_t name_seed(std::uint64_t seed, std::string_view name) {
  return mix64((seed ^ fnv1a64(name)) + kGolden);
}

TensorResult<std::vector<float>> seeded_values(std::uint64_t seed, std::string_view name,
                                               at::IntArrayRef shape, const VariableInit& init) {
  unsigned __int128 n = 1;
  for (auto d : shape) {
    if (d < 0) return std::unexpected(fmt::format("tensor `{}`: negative dimension", name));
    n *= static_cast<std::uint64_t>(d);
    if (n > kMaxElements) break;
  }
  if (n > kMaxElements) {
    return std::unexpected(
        fmt::format("tensor `{}`: shape {} holds more than {} elements, beyond one host buffer",
                    name, dims_text(shape), kMaxElements));
  }
  std::uint64_t s = name_seed(seed, name);
  auto count = static_cast<std::uint64_t>(n);
  std::vector<float> out(count);
  double std_k = init.kind == VariableInit::Kind::Kaiming ? kaiming_std(init, shape) : 0.0;
  for (std::uint64_t i = 0; i < count; ++i) {
    double v = 0.0;
    switch (init.kind) {
      case VariableInit::Kind::Const: v = init.a; break;
      case VariableInit::Kind::Randn: v = init.a + init.b * normal(s, i); break;
      case VariableInit::Kind::Uniform: v = init.a + (init.b - init.a) * unit53(s, i + 1); break;
      case VariableInit::Kind::Kaiming:
        if (init.dist == VariableInit::Dist::Normal) {
          v = std_k * normal(s, i);
        } else {
          double bound = std::sqrt(3.0) * std_k;
          v = unit53(s, i + 1) * 2.0 * bound - bound;
        }
        break;
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

TensorResult<at::Tensor> SeededVarMap::get(const std::string& name, at::IntArrayRef shape,
                                           const std::optional<VariableInit>& init,
                                           at::ScalarType dtype, at::Device device) {
  std::lock_guard lock(variables_->mutex());
  auto& table = variables_->locked_table();
  if (auto it = table.find(name); it != table.end()) {
    if (it->second.sizes() != shape) {
      return std::unexpected(fmt::format("shape mismatch for '{}': requested {}, held {}", name,
                                         dims_text(shape), dims_text(it->second.sizes())));
    }
    return it->second;
  }
  if (!init) {
    return std::unexpected(fmt::format(
        "a seeded parameter is created from its shape and init; '{}' names neither", name));
  }
  auto values = seeded_values(seed_, name, shape, *init);
  if (!values) return std::unexpected(values.error());
  auto made = guard_tensor([&] {
    at::Tensor host = at::empty(shape, at::TensorOptions().dtype(at::kFloat));
    std::memcpy(host.data_ptr<float>(), values->data(), values->size() * sizeof(float));
    return host.to(at::TensorOptions().dtype(dtype).device(device))
        .detach()
        .set_requires_grad(true);
  });
  if (!made) return std::unexpected(made.error().display());
  table.emplace(name, *made);
  return *made;
}

}  // namespace tavro::lora
