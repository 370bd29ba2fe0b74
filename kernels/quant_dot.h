#pragma once

// Dot products of block-quantized rows with an input row that is itself
// quantised to int8, block by block, the way the GGML formats pair their
// blocks: a Q8_0 row meets input blocks of 32 values with one scale each, a
// Q4K row meets input blocks of 256 with one scale and the sums of their
// 32-value sub-blocks (for the sub-block mins). The products are taken in
// integers, so the weight is read at memory speed instead of being widened
// to f32 value by value.
//
// The one error beyond f32 rounding is the input's: each value is rounded to
// the nearest step of its block's scale (the block's largest magnitude over
// 127), off by at most half a step, so a row's result differs from the f32
// dot of the dequantised row by at most
//   sum over input blocks of (sum of |w| over the block) x amax / 254
// plus rounding. Non-finite input values make their block's products NaN.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernels/ggml_blocks.h"

namespace tavro::kernels {

// The instruction sets the integer products may run on, slowest first.
enum class DotIsa : std::uint8_t { Scalar, Avx2, AvxVnni };

// The fastest this processor has, found once at run time.
DotIsa best_dot_isa();
std::string_view dot_isa_name(DotIsa isa);

// An input row quantised for one weight format.
struct QuantizedInput {
  BlockFormat format;
  // Values per input block: 32 for Q8_0, 256 for Q4K.
  std::uint32_t block_elements = 0;
  std::vector<std::int8_t> q;
  // One per block: the step of its values.
  std::vector<float> scales;
  // Q4K only: the sum of q over each 32-value sub-block.
  std::vector<std::int32_t> sub_sums;
};

// Whether rows of this format take the integer products (Q8_0 and Q4K do).
bool has_int8_dot(BlockFormat format);

// Quantises `x` (a whole number of the format's blocks) for the format;
// nullopt when the format has no integer products or the count is not whole.
std::optional<QuantizedInput> quantize_input(BlockFormat format, std::span<const float> x);

// The dot product of a row held as whole blocks with the quantised input
// (of the row's value count and the row's format), on the given instruction
// set, which the processor must have.
float dot_quantized(DotIsa isa, std::span<const std::uint8_t> row, const QuantizedInput& x);

// The same for rows held back to back in `rows`, one result per row into
// `out`, in one call for a whole run of a matrix's rows.
void dot_quantized_rows(DotIsa isa, std::span<const std::uint8_t> rows, const QuantizedInput& x,
                        std::span<float> out);

}  // namespace tavro::kernels
