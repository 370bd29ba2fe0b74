#pragma once

// The GGML block-quantized formats: their block geometry and dequantisation
// to f32. No tensor library here, so both the model store (which densifies
// GGUF checkpoints) and the quantized matmul reach the same code.
//
// A block holds `block_elements` consecutive values of a row in
// `block_bytes` bytes, little-endian, with f16 scales:
//   Q4_0  d, 16 bytes of 4-bit q            x = (q - 8) d
//   Q4_1  d, m, 16 bytes of 4-bit q         x = q d + m
//   Q5_0  d, 32 high bits, 4-bit low q      x = (q - 16) d
//   Q5_1  d, m, 32 high bits, 4-bit low q   x = q d + m
//   Q8_0  d, 32 signed bytes                x = q d
// and the 256-value super-blocks, whose sub-block scales are themselves
// quantized against the super-block's d (and dmin):
//   Q2K   16 sub-blocks of 16: 4-bit scale and min, 2-bit q
//   Q3K   16 sub-blocks of 16: 6-bit signed scale, 3-bit q (2 low + 1 high)
//   Q4K   8 sub-blocks of 32: 6-bit scale and min, 4-bit q
//   Q5K   8 sub-blocks of 32: 6-bit scale and min, 5-bit q (4 low + 1 high)
//   Q6K   16 sub-blocks of 16: 8-bit signed scale, 6-bit q (4 low + 2 high)
// Every product is rounded on its own (the files that compute them are
// compiled without contraction), so a value's bits follow from the formula.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavro::kernels {

enum class BlockFormat : std::uint8_t { Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q2K, Q3K, Q4K, Q5K, Q6K };

struct BlockLayout {
  std::string_view name;  // "Q4_0", ..., "Q6K"
  std::uint32_t block_elements;
  std::uint32_t block_bytes;
};

const BlockLayout& block_layout(BlockFormat format);
std::optional<BlockFormat> block_format_named(std::string_view name);

// Dequantises whole blocks: `blocks.size()` must be a multiple of the
// format's block bytes and `out.size()` the matching number of values; the
// caller guarantees both (false, nothing written, otherwise).
[[nodiscard]] bool dequantize_blocks(BlockFormat format, std::span<const std::uint8_t> blocks,
                                     std::span<float> out);

// The dot product of x with a row held as whole blocks (x has the row's
// value count). Q8_0 and Q4K sum quants against x block by block and apply
// the scales once per block or sub-block; the other formats dequantise a
// block at a time. The sums are taken in another order than a dense dot of
// the dequantised row, so the result agrees with it to rounding, not bits.
float dot_blocks(BlockFormat format, std::span<const std::uint8_t> row, const float* x);

}  // namespace tavro::kernels
