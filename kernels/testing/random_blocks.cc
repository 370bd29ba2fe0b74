#include "kernels/testing/random_blocks.h"

namespace tavro::kernels::testing {

std::vector<std::size_t> half_fields(BlockFormat format) {
  switch (format) {
    case BlockFormat::Q4_0:
    case BlockFormat::Q5_0:
    case BlockFormat::Q8_0: return {0};
    case BlockFormat::Q4_1:
    case BlockFormat::Q5_1:
    case BlockFormat::Q4K:
    case BlockFormat::Q5K: return {0, 2};
    case BlockFormat::Q2K: return {80, 82};
    case BlockFormat::Q3K: return {108};
    case BlockFormat::Q6K: return {208};
  }
  return {};
}

std::vector<std::uint8_t> random_blocks(BlockFormat format, std::size_t blocks, std::mt19937& rng,
                                        int min_exponent, int max_exponent) {
  const auto& layout = block_layout(format);
  std::uniform_int_distribution<int> byte(0, 255), exponent(min_exponent, max_exponent),
      mantissa(0, 1023), sign(0, 1);
  std::vector<std::uint8_t> out(blocks * layout.block_bytes);
  for (auto& v : out) v = static_cast<std::uint8_t>(byte(rng));
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::size_t at : half_fields(format)) {
      const auto h =
          static_cast<std::uint16_t>((sign(rng) << 15) | (exponent(rng) << 10) | mantissa(rng));
      out[k * layout.block_bytes + at] = static_cast<std::uint8_t>(h & 0xFF);
      out[k * layout.block_bytes + at + 1] = static_cast<std::uint8_t>(h >> 8);
    }
  }
  return out;
}

}  // namespace tavro::kernels::testing
