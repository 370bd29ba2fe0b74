#include "db/index/ann/binarize.h"

#include <algorithm>

namespace tavro::index {

std::vector<std::uint8_t> binarize(std::span<const float> values,
                                   std::span<const float> thresholds) {
  std::vector<std::uint8_t> bits((values.size() + 7) / 8, 0);
  const std::size_t n = std::min(values.size(), thresholds.size());
  for (std::size_t i = 0; i < n; ++i)
    if (values[i] > thresholds[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  return bits;
}

}  // namespace tavro::index
