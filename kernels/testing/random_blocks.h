#pragma once

// Random GGML blocks for tests: every byte random except the f16 scales,
// which get random finite values, so a dequantised block never holds a NaN.

#include <cstdint>
#include <random>
#include <vector>

#include "kernels/ggml_blocks.h"

namespace tavro::kernels::testing {

// Byte offsets of a block's f16 scales.
std::vector<std::size_t> half_fields(BlockFormat format);

// `blocks` whole blocks. Scales have f16 exponent fields in [min_exponent,
// max_exponent] (0 is the subnormal range, 15 is 1.0) and either sign.
std::vector<std::uint8_t> random_blocks(BlockFormat format, std::size_t blocks, std::mt19937& rng,
                                        int min_exponent, int max_exponent);

}  // namespace tavro::kernels::testing
