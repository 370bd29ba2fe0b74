// Internal to kernels/: launch bounds shared by the device launchers beneath this folder.
#pragma once

// A device launch takes its element count as a 32-bit value and the
// layer-norm kernels a bounded hidden size: both are refused on the host,
// before anything is allocated or launched, rather than truncated.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavro::kernels {

// The layer-norm kernels' validated hidden-size ceiling (not a hardware
// limit); the CPU paths have none.
inline constexpr std::uint64_t kMaxHidden = 8192;
inline constexpr std::uint64_t kMaxLaunchElements = 4294967295u;

[[nodiscard]] std::expected<void, std::string> check_fits_u32(std::string_view op,
                                                              std::uint64_t count);
// Hidden size first, then the element count.
[[nodiscard]] std::expected<void, std::string> check_layer_norm_bounds(std::string_view op,
                                                                       std::uint64_t count,
                                                                       std::uint64_t hidden);
// Up to three leading dimensions right-aligned into three 32-bit slots, the
// slots in front set to 1. Callers bound the count by their rank limit.
std::array<std::uint32_t, 3> pack_leading_dims(std::span<const std::int64_t> dims);

}  // namespace tavro::kernels
