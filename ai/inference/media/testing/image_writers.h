#pragma once

// Encoders for test images, written with the same libraries the decoders
// read: PNG (any depth and colour type, optional palette with tRNS, Adam7),
// JPEG (quality, progressive, 4:4:4) and TIFF (8/16-bit, LZW).

#include <cstdint>
#include <string>
#include <vector>

#include "ai/inference/media/decoded_image.h"

namespace tavro::inference::media::testing {

struct PngOptions {
  bool interlaced = false;
  // Writes `image` (8-bit RGB or RGBA) as a palette with these alphas as tRNS.
  bool palette = false;
};
std::string encode_png(const DecodedImage& image, const PngOptions& options = {});

struct JpegOptions {
  int quality = 95;
  bool progressive = false;
};
// 8-bit grey or RGB; colour is written 4:4:4.
std::string encode_jpeg(const DecodedImage& image, const JpegOptions& options = {});

// Alpha is written as associated alpha.
std::string encode_tiff(const DecodedImage& image, bool lzw = false);

// A PNG whose IHDR declares width x height, followed by a tiny IDAT: a
// file far smaller than what it declares.
std::string png_declaring(std::uint32_t width, std::uint32_t height);

// Random samples of the given layout.
DecodedImage random_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                          std::uint8_t depth, std::uint32_t seed);

}  // namespace tavro::inference::media::testing
