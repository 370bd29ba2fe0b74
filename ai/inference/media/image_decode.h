#pragma once

// One image from its encoded bytes, the decoder chosen by content: PNG,
// JPEG (baseline and progressive, grey or colour) or TIFF (its first
// directory). Any other content, a truncated file, or a side of 0 or above
// kMaxImageSide is refused as the Inference kind. The size is read from the
// header (IHDR, SOF, the TIFF tags) and checked before any pixel buffer
// exists, so a small file cannot make the decoder allocate for the size it
// declares; the decoders' own memory limits back that check.

#include <cstdint>
#include <string_view>

#include "ai/inference/media/decoded_image.h"
#include "base/tavro_error.h"

namespace tavro::inference::media {

// A padded square canvas of this side holds at most 2^26 pixels.
inline constexpr std::uint32_t kMaxImageSide = 8192;

[[nodiscard]] Result<DecodedImage> decode_image(std::string_view bytes);

// The refusal of a declared size: a side of 0 or above kMaxImageSide.
[[nodiscard]] Status check_image_size(std::uint64_t width, std::uint64_t height);

}  // namespace tavro::inference::media
