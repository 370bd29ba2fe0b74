#pragma once

// An image as the decoders leave it: its size, channel count (grey, grey
// with alpha, RGB, RGBA) and stored depth, the samples row-major with the
// channels interleaved. 16-bit samples are kept whole; the preprocessing
// reduces them to 8 bits only after resizing.

#include <cstdint>
#include <vector>

namespace tavro::inference::media {

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::uint8_t depth = 8;     // 8 or 16 bits per sample
  std::vector<std::uint8_t> samples8;
  std::vector<std::uint16_t> samples16;

  std::uint32_t sample(std::size_t index) const {
    return depth == 16 ? samples16[index] : samples8[index];
  }
  std::uint32_t max_value() const { return depth == 16 ? 65535u : 255u; }
};

}  // namespace tavro::inference::media
