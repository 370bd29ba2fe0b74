#include "kernels/launch_checks.h"

#include <fmt/format.h>

namespace tavro::kernels {

std::expected<void, std::string> check_fits_u32(std::string_view op, std::uint64_t count) {
  if (count <= kMaxLaunchElements) return {};
  return std::unexpected(fmt::format(
      "{}: {} elements exceeds u32::MAX ({}); this op's CUDA launch grid is built from `n as u32` "
      "and its kernel takes the element count as a 32-bit `unsigned int` parameter, so a larger "
      "count would silently truncate. (The kernels' own INDEX arithmetic is 64-bit — that is what "
      "makes every count at or below this ceiling safe to walk without a grid-stride wrap.)",
      op, count, kMaxLaunchElements));
}

std::expected<void, std::string> check_layer_norm_bounds(std::string_view op, std::uint64_t count,
                                                         std::uint64_t hidden) {
  if (hidden > kMaxHidden) {
    return std::unexpected(fmt::format(
        "{}: hidden={} exceeds the CUDA kernel's MAX_HIDDEN={} (a conservative validated ceiling, "
        "not a hardware limit — see ops::MAX_HIDDEN's doc); the CPU arm has no such ceiling",
        op, hidden, kMaxHidden));
  }
  return check_fits_u32(op, count);
}

std::array<std::uint32_t, 3> pack_leading_dims(std::span<const std::int64_t> dims) {
  std::array<std::uint32_t, 3> out{1, 1, 1};
  std::size_t k = dims.size() < 3 ? dims.size() : 3;
  for (std::size_t i = 0; i < k; ++i) {
    out[3 - k + i] = static_cast<std::uint32_t>(dims[dims.size() - k + i]);
  }
  return out;
}

}  // namespace tavro::kernels
