#pragma once

// Sorting doubles by the IEEE total order: -NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN. The key maps each bit pattern to an unsigned integer
// that orders the same way, so a stable sort on it needs no special cases.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace tavro::numerics {

inline std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline void sort_total_order(std::vector<double>& values) {
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

// Finite on the bit pattern: the magnitude bits at most those of the
// largest finite double.
inline bool is_finite_bits(double x) {
  return (std::bit_cast<std::uint64_t>(x) & 0x7fffffffffffffffULL) <= 0x7fefffffffffffffULL;
}

}  // namespace tavro::numerics
