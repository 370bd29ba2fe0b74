#pragma once

// A weight kept in a GGML block format: the raw blocks, row after row, and
// the logical shape (outermost first). Each innermost row is a whole number
// of blocks, so row r starts at byte r x (row elements / block elements) x
// block bytes. Held through a shared handle by whoever serves a layer from
// it; nothing ever writes to the blocks once built.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kernels/ggml_blocks.h"

namespace tavro::kernels {

struct QuantizedWeight {
  BlockFormat format;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> blocks;

  std::uint64_t row_elements() const { return shape.empty() ? 0 : shape.back(); }
  std::uint64_t rows() const;
  std::uint64_t row_bytes() const;
};

// Refuses an empty shape, a row that is not a whole number of blocks, and a
// byte count other than the shape's; the text says which.
[[nodiscard]] std::expected<QuantizedWeight, std::string> make_quantized_weight(
    BlockFormat format, std::vector<std::uint64_t> shape, std::vector<std::uint8_t> blocks);

// Dimension lists as the error texts print them: "[a, b, c]".
std::string shape_text(std::span<const std::uint64_t> shape);

}  // namespace tavro::kernels
