#include "lora/seeded.h"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

namespace tavro::lora {

namespace {

// The generator state after one step, and the step's output.
std::uint64_t draw(std::uint64_t& state) {
  state += kGolden;
  return mix64(state);
}

float unit_draw(std::uint64_t& state) {
  return static_cast<float>(draw(state) >> 40) * 0x1p-24f;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001B3ull;
  }
  return h;
}

std::uint64_t mix64(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

std::uint64_t derive_param_seed(std::uint64_t init_seed, std::string_view full_name) {
  return mix64((init_seed ^ fnv1a64(full_name)) + kGolden);
}

std::vector<float> gaussian_init_values(std::uint64_t param_seed, std::uint64_t count) {
  std::vector<float> out;
  out.reserve(count);
  std::uint64_t state = param_seed;
  for (std::uint64_t i = 0; i < count; ++i) {
    float u1 = unit_draw(state);
    float u2 = unit_draw(state);
    // Every step rounds to single precision on its own, in this order.
    float angle = 6.2831855f * u2;
    float c = std::cos(angle);
    float one_minus = 1.0f - u1;
    float ln = std::log(one_minus);
    float radius = std::sqrt(-2.0f * ln);
    float product = c * radius;
    out.push_back(product * 0.02f);
  }
  return out;
}

std::vector<float> uniform_init_values(std::uint64_t param_seed, std::uint64_t count,
                                       std::uint64_t fan_in) {
  std::vector<float> out;
  out.reserve(count);
  float bound = std::sqrt(3.0f / static_cast<float>(fan_in));
  std::uint64_t state = param_seed;
  for (std::uint64_t i = 0; i < count; ++i) {
    float u = unit_draw(state);
    float doubled = u + u;
    float centred = doubled - 1.0f;
    out.push_back(centred * bound);
  }
  return out;
}

std::vector<float> zero_init_values(std::uint64_t count) {
  return std::vector<float>(count, 0.0f);
}

LoraResult<void> set_seeded_var(VarMap& map, const std::string& full_name,
                                const at::Tensor& value) {
  auto done = map.set(full_name, value);
  if (done) return {};
  if (done.error().first == VarMap::SetFailure::Absent) {
    return config_error(
        fmt::format("seeded init: {} not registered in the variable map", full_name));
  }
  return config_error(fmt::format("seeded init set {}: {}", full_name, done.error().second));
}

std::uint32_t layer_id_for_name(std::string_view name) {
  std::uint64_t z = mix64(fnv1a64(name));
  return static_cast<std::uint32_t>(z ^ (z >> 32));
}

DropoutStream::DropoutStream(std::uint64_t seed, const std::vector<std::string>& prefix)
    : seed_(seed), layer_id_(layer_id_for_name(join_path(prefix))) {}

LoraResult<DropoutDescriptor> DropoutStream::next(float p) {
  std::uint64_t k = counter_.load();
  do {
    if (k > 0xFFFFFFFFull) {
      return tensor_error(fmt::format(
          "dropout: forward counter {} for layer_id {} exceeds u32::MAX — the Philox counter "
          "mapping reserves exactly 32 bits for the forward index (tavro_kernels::philox)",
          k, layer_id_));
    }
  } while (!counter_.compare_exchange_weak(k, k + 1));
  return DropoutDescriptor{seed_, layer_id_, static_cast<std::uint32_t>(k), p};
}

Status layer_id_collision_guard(const std::map<std::string, std::uint64_t>& positions) {
  constexpr std::string_view kSuffix = ".dropout";
  std::unordered_map<std::uint32_t, std::string> seen;
  for (const auto& [key, position] : positions) {
    std::string_view name = key;
    if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) {
      name.remove_suffix(kSuffix.size());
    }
    std::uint32_t id = layer_id_for_name(name);
    auto [it, fresh] = seen.emplace(id, std::string(name));
    if (!fresh && it->second != name) {
      return std::unexpected(TavroError(TavroError::FineTune{fmt::format(
          "layer_id collision guard: layer_id collision: '{}' and '{}' both hash to layer_id {} — "
          "their dropout masks would silently correlate (identical draws at every forward, "
          "forever) if left unrefused; rename one site, or extend layer_id_for_name's mixing",
          it->second, name, id)}));
    }
  }
  return {};
}

}  // namespace tavro::lora
