#pragma once

// Internal to db/index: how many candidates a search asks of each of its
// parts. The segmented search and the placed search widen alike, so a
// placed search answers as a local one does.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavro::index {

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

// ceil(2 × fetch) in single precision, converted back with saturation: what
// each of two or more members is asked for.
inline std::uint64_t doubled(std::uint64_t fetch) {
  const float v = std::ceil(2.0f * static_cast<float>(fetch));
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace tavro::index
