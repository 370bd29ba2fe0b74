#pragma once

// Packing a vector into bits against per-dimension thresholds: bit i
// (least significant first within byte i / 8) is set when value i is
// greater than threshold i. A NaN is never greater; positions without a
// threshold stay 0.

#include <cstdint>
#include <span>
#include <vector>

namespace tavro::index {

std::vector<std::uint8_t> binarize(std::span<const float> values,
                                   std::span<const float> thresholds);

}  // namespace tavro::index
