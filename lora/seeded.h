#pragma once

// Reproducible starting values and dropout streams. A parameter's values
// follow from the init seed and its full name alone (FNV-1a 64 of the name,
// a SplitMix64 stream, single-precision arithmetic in a fixed order), never
// from build order, device or the library's generators. A dropout stream is
// a seed, a layer id hashed from the site's path and a forward counter; with
// p they fix every mask (Philox words of the kernel layer).

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "lora/lora_error.h"
#include "lora/var_store.h"

namespace tavro::lora {

inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::uint64_t fnv1a64(std::string_view bytes);
std::uint64_t mix64(std::uint64_t z);
std::uint64_t derive_param_seed(std::uint64_t init_seed, std::string_view full_name);

// Standard deviation 0.02, two draws a value (Box-Muller, cosine branch).
std::vector<float> gaussian_init_values(std::uint64_t param_seed, std::uint64_t count);
// Uniform in [-sqrt(3 / fan_in), sqrt(3 / fan_in)).
std::vector<float> uniform_init_values(std::uint64_t param_seed, std::uint64_t count,
                                       std::uint64_t fan_in);
std::vector<float> zero_init_values(std::uint64_t count);

// Overwrites a registered variable's value in place.
[[nodiscard]] LoraResult<void> set_seeded_var(VarMap& map, const std::string& full_name,
                                              const at::Tensor& value);

// The 32-bit id a dropout site's masks are keyed by: the high and low halves
// of mix64(FNV-1a 64(name)) folded together.
std::uint32_t layer_id_for_name(std::string_view name);

struct DropoutDescriptor {
  std::uint64_t seed;
  std::uint32_t layer_id;
  std::uint32_t counter;
  float p;
};

class DropoutStream {
 public:
  DropoutStream(std::uint64_t seed, const std::vector<std::string>& prefix);

  // The descriptor of the next dropout forward; the counter advances by one.
  // The Philox mapping has 32 bits for it: a counter past 2^32 - 1 is refused
  // and left as it was.
  [[nodiscard]] LoraResult<DropoutDescriptor> next(float p);

  std::uint64_t seed() const { return seed_; }
  std::uint32_t layer_id() const { return layer_id_; }
  std::uint64_t position() const { return counter_.load(); }
  void set_position(std::uint64_t counter) { counter_.store(counter); }

 private:
  std::uint64_t seed_;
  std::uint32_t layer_id_;
  std::atomic<std::uint64_t> counter_{0};
};

// Refuses a model two of whose dropout sites share a layer id: their masks
// would be identical at every forward. Keys are dropout-position names; a
// trailing ".dropout" is dropped before hashing.
[[nodiscard]] Status layer_id_collision_guard(
    const std::map<std::string, std::uint64_t>& positions);

}  // namespace tavro::lora
