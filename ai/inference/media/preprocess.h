#pragma once

// Decoded images into the vision tower's input: [batch, 3, S, S] f32. A
// non-square image is centred on a white square canvas first (odd leftovers
// below and right), then every image is resized to S x S with a separable
// Catmull-Rom filter over its stored values, reduced to 8-bit RGB (alpha
// dropped, grey copied, 16-bit by the high byte) and normalised per channel
// as (v / 255 - mean) / std. One buffer is filled in place, one image per
// task across the worker threads, and handed to the tensor library whole.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "ai/inference/media/decoded_image.h"
#include "base/tavro_error.h"

namespace tavro::inference::media {

// `row_ids` name the images in messages only; `threads` 0 is one per core.
[[nodiscard]] Result<at::Tensor> preprocess_image_batch(const std::vector<std::uint64_t>& row_ids,
                                                        const std::vector<DecodedImage>& images,
                                                        std::uint32_t side,
                                                        const std::array<float, 3>& mean,
                                                        const std::array<float, 3>& std,
                                                        at::Device device, unsigned threads = 0);
// The images numbered 0 to n - 1.
[[nodiscard]] Result<at::Tensor> preprocess_image_batch(const std::vector<DecodedImage>& images,
                                                        std::uint32_t side,
                                                        const std::array<float, 3>& mean,
                                                        const std::array<float, 3>& std,
                                                        at::Device device, unsigned threads = 0);

// One image into its slice of 3 x S x S values.
[[nodiscard]] Status image_to_pixels(const DecodedImage& image, std::uint64_t row,
                                     std::uint32_t side, const std::array<float, 3>& mean,
                                     const std::array<float, 3>& std, std::span<float> out);

// The image resized to side x side with the same channels and depth: Keys'
// cubic (a = -0.5), support 2 stretched by the shrink factor, weights
// normalised per output sample, horizontal then vertical in f32, rounded
// half up and clamped once at the end.
DecodedImage resize_catmull_rom(const DecodedImage& image, std::uint32_t side);

// A non-square image centred on a white RGB square, composited over it;
// the placement is ((d - w) / 2, (d - h) / 2).
DecodedImage pad_to_square_on_white(const DecodedImage& image);

}  // namespace tavro::inference::media
