#include "kernels/quantized_weight.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavro::kernels {

std::uint64_t QuantizedWeight::rows() const {
  std::uint64_t n = 1;
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) n *= shape[i];
  return n;
}

std::uint64_t QuantizedWeight::row_bytes() const {
  const auto& layout = block_layout(format);
  return row_elements() / layout.block_elements * layout.block_bytes;
}

std::string shape_text(std::span<const std::uint64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::expected<QuantizedWeight, std::string> make_quantized_weight(
    BlockFormat format, std::vector<std::uint64_t> shape, std::vector<std::uint8_t> blocks) {
  const auto& layout = block_layout(format);
  if (shape.empty()) return std::unexpected(fmt::format("a {} weight needs a shape", layout.name));
  if (shape.back() % layout.block_elements != 0) {
    return std::unexpected(fmt::format("{} rows of {} values are not whole blocks of {}",
                                       layout.name, shape.back(), layout.block_elements));
  }
  // Each factor is bounded by the byte count it must match, so the products
  // cannot wrap once every dimension passed.
  unsigned __int128 want = shape.back() / layout.block_elements * layout.block_bytes;
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
    want *= shape[i];
    if (want > blocks.size()) break;
  }
  if (want > blocks.size()) {
    return std::unexpected(fmt::format("a {} weight of shape {} needs more than its {} bytes",
                                       layout.name, shape_text(shape), blocks.size()));
  }
  if (want < blocks.size()) {
    return std::unexpected(fmt::format("a {} weight of shape {} holds {} bytes, not {}",
                                       layout.name, shape_text(shape), blocks.size(),
                                       static_cast<std::uint64_t>(want)));
  }
  return QuantizedWeight{format, std::move(shape), std::move(blocks)};
}

}  // namespace tavro::kernels
