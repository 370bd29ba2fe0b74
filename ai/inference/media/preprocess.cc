#include "ai/inference/media/preprocess.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ai/inference/media/batch_buffer.h"

namespace tavro::inference::media {

namespace {

TavroError inference_error(std::string text) {
  return TavroError(TavroError::Inference{std::move(text)});
}

// The pixel as 8-bit RGBA, whatever its layout.
std::array<std::uint8_t, 4> rgba8(const DecodedImage& image, std::size_t pixel) {
  const std::size_t base = pixel * image.channels;
  auto at = [&](std::size_t c) -> std::uint8_t {
    const std::uint32_t v = image.sample(base + c);
    return static_cast<std::uint8_t>(image.depth == 16 ? v >> 8 : v);
  };
  switch (image.channels) {
    case 1: return {at(0), at(0), at(0), 255};
    case 2: return {at(0), at(0), at(0), at(1)};
    case 3: return {at(0), at(1), at(2), 255};
    default: return {at(0), at(1), at(2), at(3)};
  }
}

double keys_cubic(double x) {
  constexpr double a = -0.5;
  x = std::abs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
  return 0.0;
}

// For each output sample: its first source index and normalised weights.
struct Taps {
  std::vector<std::int64_t> first;
  std::vector<std::vector<float>> weights;
};

Taps taps_for(std::uint32_t in, std::uint32_t out) {
  Taps t;
  t.first.resize(out);
  t.weights.resize(out);
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 2.0 * filter_scale;
  for (std::uint32_t x = 0; x < out; ++x) {
    const double center = (x + 0.5) * scale;
    const auto lo = std::max<std::int64_t>(static_cast<std::int64_t>(center - support + 0.5), 0);
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(center + support + 0.5), in);
    std::vector<double> w;
    double total = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double k = keys_cubic((i - center + 0.5) / filter_scale);
      w.push_back(k);
      total += k;
    }
    t.first[x] = lo;
    for (double k : w) t.weights[x].push_back(static_cast<float>(total != 0 ? k / total : 0));
  }
  return t;
}

}  // namespace

DecodedImage pad_to_square_on_white(const DecodedImage& image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const std::uint32_t d = std::max(w, h);
  DecodedImage canvas{d, d, 3, 8, std::vector<std::uint8_t>(std::size_t{d} * d * 3, 255), {}};
  const std::uint32_t left = (d - w) / 2;
  const std::uint32_t top = (d - h) / 2;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto s = rgba8(image, std::size_t{y} * w + x);
      std::uint8_t* c = &canvas.samples8[(std::size_t{y + top} * d + (x + left)) * 3];
      if (s[3] == 0) continue;
      if (s[3] == 255) {
        std::copy_n(s.begin(), 3, c);
        continue;
      }
      // Source over an opaque canvas: the result alpha is 1.
      const float as = s[3] / 255.0f;
      const float ac = 1.0f;
      const float aout = as + ac - as * ac;
      for (int k = 0; k < 3; ++k) {
        const float cs = s[k] / 255.0f;
        const float cc = c[k] / 255.0f;
        const float v = (cs * as + cc * ac * (1.0f - as)) / aout;
        c[k] = static_cast<std::uint8_t>(v * 255.0f);
      }
    }
  }
  return canvas;
}

DecodedImage resize_catmull_rom(const DecodedImage& image, std::uint32_t side) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const int ch = image.channels;
  const Taps horizontal = taps_for(w, side);
  const Taps vertical = taps_for(h, side);
  std::vector<float> rows(std::size_t{h} * side * ch);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const auto& wt = horizontal.weights[x];
      const std::size_t src = (std::size_t{y} * w + horizontal.first[x]) * ch;
      for (int c = 0; c < ch; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < wt.size(); ++k)
          acc += wt[k] * static_cast<float>(image.sample(src + k * ch + c));
        rows[(std::size_t{y} * side + x) * ch + c] = acc;
      }
    }
  }
  DecodedImage out{side, side, image.channels, image.depth, {}, {}};
  const std::size_t count = std::size_t{side} * side * ch;
  if (image.depth == 16) {
    out.samples16.resize(count);
  } else {
    out.samples8.resize(count);
  }
  const float top = static_cast<float>(image.max_value());
  for (std::uint32_t y = 0; y < side; ++y) {
    const auto& wt = vertical.weights[y];
    const auto first = vertical.first[y];
    for (std::uint32_t x = 0; x < side; ++x) {
      for (int c = 0; c < ch; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < wt.size(); ++k)
          acc += wt[k] * rows[((first + k) * side + x) * ch + c];
        const float v = std::clamp(std::floor(acc + 0.5f), 0.0f, top);
        const std::size_t at = (std::size_t{y} * side + x) * ch + c;
        if (image.depth == 16) {
          out.samples16[at] = static_cast<std::uint16_t>(v);
        } else {
          out.samples8[at] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return out;
}

Status image_to_pixels(const DecodedImage& image, std::uint64_t row, std::uint32_t side,
                       const std::array<float, 3>& mean, const std::array<float, 3>& std,
                       std::span<float> out) {
  std::optional<DecodedImage> padded;
  if (image.width != image.height) padded = pad_to_square_on_white(image);
  const DecodedImage resized = resize_catmull_rom(padded ? *padded : image, side);
  const std::size_t plane = std::size_t{side} * side;
  const std::size_t produced = plane * 3;
  if (produced != out.size()) {
    return std::unexpected(inference_error(fmt::format(
        "Image preprocessing row {}: produced {} values, expected {}", row, produced, out.size())));
  }
  for (std::size_t p = 0; p < plane; ++p) {
    const auto px = rgba8(resized, p);
    for (std::size_t c = 0; c < 3; ++c) {
      out[c * plane + p] = (static_cast<float>(px[c]) / 255.0f - mean[c]) / std[c];
    }
  }
  return {};
}

Result<at::Tensor> preprocess_image_batch(const std::vector<std::uint64_t>& row_ids,
                                          const std::vector<DecodedImage>& images,
                                          std::uint32_t side, const std::array<float, 3>& mean,
                                          const std::array<float, 3>& std, at::Device device,
                                          unsigned threads) {
  if (images.empty())
    return std::unexpected(inference_error("Cannot preprocess empty image batch"));
  if (side == 0)
    return std::unexpected(inference_error("Image target_size must be positive, got 0"));
  for (std::size_t c = 0; c < 3; ++c) {
    if (!std::isfinite(std[c]) || std[c] == 0.0f) {
      return std::unexpected(inference_error(
          fmt::format("Image preprocess std[{}] must be finite and non-zero, got {}", c, std[c])));
    }
    if (!std::isfinite(mean[c])) {
      return std::unexpected(inference_error(
          fmt::format("Image preprocess mean[{}] must be finite, got {}", c, mean[c])));
    }
  }
  if (row_ids.size() != images.size()) {
    return std::unexpected(inference_error(
        fmt::format("preprocess_image_batch: row_ids has {} entries, expected one per image ({})",
                    row_ids.size(), images.size())));
  }
  const auto n = static_cast<std::int64_t>(images.size());
  const auto s = static_cast<std::int64_t>(side);
  return fill_batch_tensor(images.size(), std::size_t{3} * side * side, threads, {n, 3, s, s},
                           device, "image", [&](std::size_t i, std::span<float> slice) {
                             return image_to_pixels(images[i], row_ids[i], side, mean, std, slice);
                           });
}

Result<at::Tensor> preprocess_image_batch(const std::vector<DecodedImage>& images,
                                          std::uint32_t side, const std::array<float, 3>& mean,
                                          const std::array<float, 3>& std, at::Device device,
                                          unsigned threads) {
  std::vector<std::uint64_t> rows(images.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return preprocess_image_batch(rows, images, side, mean, std, device, threads);
}

}  // namespace tavro::inference::media
