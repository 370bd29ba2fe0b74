#include <sys/resource.h>

#include <cstdlib>
#include <random>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/inference/media/image_decode.h"
#include "ai/inference/media/preprocess.h"
#include "ai/inference/media/testing/image_writers.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::inference::media {
namespace {

using testing::encode_jpeg;
using testing::encode_png;
using testing::encode_tiff;
using testing::random_image;

// libtiff's RGBA reader maps 16-bit colour samples to 8 bits by rounding
// and 16-bit grey by the high byte. Its
// alpha is associated (unassociated alpha comes back premultiplied), so the
// writer stores associated alpha.
std::uint8_t tiff_8bit(std::uint32_t v16) {
  return static_cast<std::uint8_t>((v16 + 128) / 257);
}

TEST(ImageDecode, LosslessFormatsGiveTheWrittenPixels) {
  struct Case {
    const char* name;
    std::uint8_t channels;
    std::uint8_t depth;
    bool tiff;
    testing::PngOptions png;
    bool lzw;
  };
  const Case cases[] = {
      {"png grey 8", 1, 8, false, {}, false},
      {"png grey+alpha 8", 2, 8, false, {}, false},
      {"png rgb 8", 3, 8, false, {}, false},
      {"png rgba 8", 4, 8, false, {}, false},
      {"png grey 16", 1, 16, false, {}, false},
      {"png rgba 16", 4, 16, false, {}, false},
      {"png rgb interlaced", 3, 8, false, {.interlaced = true}, false},
      {"png rgb 16 interlaced", 3, 16, false, {.interlaced = true}, false},
      {"tiff grey 8", 1, 8, true, {}, false},
      {"tiff grey+alpha 8", 2, 8, true, {}, false},
      {"tiff rgb 8 lzw", 3, 8, true, {}, true},
      {"tiff rgba 8", 4, 8, true, {}, false},
      {"tiff rgb 16", 3, 16, true, {}, false},
      {"tiff grey 16 lzw", 1, 16, true, {}, true},
  };
  for (const auto& c : cases) {
    const DecodedImage written = random_image(13, 7, c.channels, c.depth, 5);
    const std::string bytes = c.tiff ? encode_tiff(written, c.lzw) : encode_png(written, c.png);
    auto got = decode_image(bytes);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->width, 13u) << c.name;
    EXPECT_EQ(got->height, 7u) << c.name;
    if (!c.tiff) {
      EXPECT_EQ(got->channels, c.channels) << c.name;
      EXPECT_EQ(got->depth, c.depth) << c.name;
      EXPECT_EQ(got->samples8, written.samples8) << c.name;
      EXPECT_EQ(got->samples16, written.samples16) << c.name;
      continue;
    }
    ASSERT_EQ(got->channels, 4) << c.name;
    for (std::size_t p = 0; p < 13 * 7; ++p) {
      for (int k = 0; k < 4; ++k) {
        const bool grey = c.channels <= 2;
        const bool alpha = c.channels == 2 || c.channels == 4;
        std::uint32_t want = 255;
        if (k < 3) {
          want = written.sample(p * c.channels + (grey ? 0 : k));
        } else if (alpha) {
          want = written.sample(p * c.channels + c.channels - 1);
        }
        if (c.depth == 16 && (k < 3 || alpha)) want = grey ? want >> 8 : tiff_8bit(want);
        ASSERT_EQ(got->samples8[p * 4 + k], want) << c.name << " pixel " << p << " channel " << k;
      }
    }
  }
}

TEST(ImageDecode, PaletteWithTransparencyExpandsToRgba) {
  DecodedImage written{
      3,
      2,
      4,
      8,
      {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 255, 0, 0, 255, 9, 9, 9, 255, 0, 0, 255, 128},
      {}};
  auto got = decode_image(encode_png(written, {.palette = true}));
  ASSERT_OK(got);
  EXPECT_EQ(got->channels, 4);
  EXPECT_EQ(got->samples8, written.samples8);
}

TEST(ImageDecode, JpegStaysCloseToTheWrittenPixels) {
  // A smooth image: JPEG's error on noise says nothing about the decoder.
  auto smooth = [](std::uint8_t channels) {
    DecodedImage im{48, 40, channels, 8, {}, {}};
    for (std::uint32_t y = 0; y < 40; ++y)
      for (std::uint32_t x = 0; x < 48; ++x)
        for (int c = 0; c < channels; ++c)
          im.samples8.push_back(static_cast<std::uint8_t>(20 + 2 * x + y + 20 * c));
    return im;
  };
  for (std::uint8_t channels : {1, 3}) {
    for (bool progressive : {false, true}) {
      const DecodedImage written = smooth(channels);
      auto got = decode_image(encode_jpeg(written, {.quality = 95, .progressive = progressive}));
      ASSERT_OK(got);
      ASSERT_EQ(got->channels, channels);
      int worst = 0;
      for (std::size_t i = 0; i < written.samples8.size(); ++i)
        worst = std::max(worst, std::abs(int(got->samples8[i]) - int(written.samples8[i])));
      EXPECT_LE(worst, 8) << int(channels) << " progressive " << progressive;
    }
  }
}

TEST(ImageDecode, BrokenContentIsRefused) {
  const std::string png = encode_png(random_image(20, 20, 3, 8, 1));
  const std::string jpeg = encode_jpeg(random_image(20, 20, 3, 8, 1));
  const std::string tiff = encode_tiff(random_image(20, 20, 3, 8, 1));
  std::mt19937 rng(3);
  std::string noise(300, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {png.substr(0, png.size() / 2), "PNG decode failed: "},
      {jpeg.substr(0, 200), "JPEG decode failed: "},
      {tiff.substr(0, 100), "TIFF decode failed: "},
      {noise, "unrecognised image format: the content is not PNG, JPEG or TIFF"},
      {"", "unrecognised image format"},
  };
  for (const auto& c : cases) {
    auto got = decode_image(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().display().find(c.text), std::string::npos) << got.error().display();
  }
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Declared sizes are refused from the header: neither the 30 GB canvas of
// a 1 x 100000 image nor the buffer a 100000 x 100000 IHDR declares ever
// exists.
TEST(ImageDecode, DeclaredSizesAboveTheCapAreRefusedBeforeAnyBuffer) {
  const std::string tall = encode_png(
      DecodedImage{1, 100000, 3, 8, std::vector<std::uint8_t>(std::size_t{3} * 100000, 7), {}});
  const std::string huge = testing::png_declaring(100000, 100000);
  const std::string zero = testing::png_declaring(0, 5);
  const long before = peak_rss_kib();
  for (const auto& [bytes, w, h] :
       {std::tuple{tall, 1, 100000}, std::tuple{huge, 100000, 100000}, std::tuple{zero, 0, 5}}) {
    auto got = decode_image(bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(
        got.error().display().find(fmt::format(
            "image of {}x{} pixels refused: each side must be between 1 and 8192 pixels", w, h)),
        std::string::npos)
        << got.error().display();
  }
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
  auto side = decode_image(testing::png_declaring(8192, 1));
  EXPECT_FALSE(side.has_value());  // a valid size, but the IDAT is short
  EXPECT_EQ(side.error().display().find("refused"), std::string::npos) << side.error().display();
}

// ---- preprocessing -------------------------------------------------------

const std::array<float, 3> kHalf = {0.5f, 0.5f, 0.5f};

DecodedImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  DecodedImage im{w, h, 4, 8, {}, {}};
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p)
    im.samples8.insert(im.samples8.end(), rgba.begin(), rgba.end());
  return im;
}

TEST(ImagePreprocess, PaddingPlacesTheImageAndLeavesWhite) {
  for (auto [w, h, above, below] : {std::tuple{200u, 100u, 50u, 50u}, {201u, 100u, 50u, 51u}}) {
    const DecodedImage canvas = pad_to_square_on_white(solid(w, h, {10, 20, 30, 255}));
    ASSERT_EQ(canvas.width, w);
    ASSERT_EQ(canvas.height, w);
    for (std::uint32_t y = 0; y < w; ++y) {
      const bool image_row = y >= above && y < w - below;
      const std::uint8_t red = canvas.samples8[(std::size_t{y} * w + w / 2) * 3];
      ASSERT_EQ(red, image_row ? 10 : 255) << w << " row " << y;
    }
  }
  const DecodedImage tall = pad_to_square_on_white(solid(3, 5, {0, 0, 0, 255}));
  EXPECT_EQ(tall.samples8[0], 255);                // column 0 is white
  EXPECT_EQ(tall.samples8[1 * 3], 0);              // the image starts at column 1
  EXPECT_EQ(tall.samples8[(4 * 5 + 4) * 3], 255);  // the last column too
}

TEST(ImagePreprocess, TransparencyAndNormalisation) {
  // A transparent red pixel: white when padded, red when the image is square.
  const DecodedImage wide = solid(2, 1, {255, 0, 0, 0});
  const DecodedImage square = solid(2, 2, {255, 0, 0, 0});
  std::vector<float> out(3 * 4);
  ASSERT_OK(image_to_pixels(wide, 0, 2, kHalf, kHalf, out));
  for (float v : out) EXPECT_EQ(v, 1.0f);
  ASSERT_OK(image_to_pixels(square, 0, 2, kHalf, kHalf, out));
  EXPECT_EQ(out[0], 1.0f);   // red plane
  EXPECT_EQ(out[4], -1.0f);  // green plane
  EXPECT_EQ(out[8], -1.0f);  // blue plane
  auto batch =
      preprocess_image_batch({square, solid(5, 3, {0, 0, 0, 255})}, 224, kHalf, kHalf, at::kCPU);
  ASSERT_OK(batch);
  EXPECT_EQ(batch->sizes(), (std::vector<std::int64_t>{2, 3, 224, 224}));
  EXPECT_EQ(batch->select(0, 1).min().item<float>(), -1.0f);  // black rows of image 1
  EXPECT_EQ(batch->select(0, 1).max().item<float>(), 1.0f);   // its white padding
}

TEST(ImagePreprocess, RefusalsInTheirOrder) {
  const std::vector<DecodedImage> one = {solid(2, 2, {0, 0, 0, 255})};
  const float nan = std::nanf("");
  struct Case {
    std::vector<DecodedImage> images;
    std::uint32_t side;
    std::array<float, 3> mean;
    std::array<float, 3> std;
    std::vector<std::uint64_t> rows;
    const char* text;
  };
  const Case cases[] = {
      {{}, 0, kHalf, {0, 0, 0}, {}, "Cannot preprocess empty image batch"},
      {one, 0, kHalf, {0, 0, 0}, {0}, "Image target_size must be positive, got 0"},
      {one,
       4,
       {nan, 0, 0},
       {0.5f, 0, 0.5f},
       {0},
       "Image preprocess mean[0] must be finite, got nan"},
      {one,
       4,
       {0, 0, nan},
       {0.5f, 0, 0.5f},
       {0},
       "Image preprocess std[1] must be finite and non-zero, got 0"},
      {one,
       4,
       {0, 0, nan},
       {0.5f, -0.5f, 0.5f},
       {0},
       "Image preprocess mean[2] must be finite, got nan"},
      {one,
       4,
       kHalf,
       kHalf,
       {0, 1},
       "preprocess_image_batch: row_ids has 2 entries, expected one per image (1)"},
  };
  for (const auto& c : cases) {
    auto got = preprocess_image_batch(c.rows, c.images, c.side, c.mean, c.std, at::kCPU);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().display(), fmt::format("Inference error: {}", c.text));
  }
}

std::map<std::string, at::Tensor> run_port(const std::string& op, const lora::TensorMap& inputs) {
  tavro::testing::TempDir dir("preprocess-port");
  const auto in = dir.path() / "in.safetensors";
  const auto out = dir.path() / "out.safetensors";
  EXPECT_OK(lora::write_adapter_tensors(in, inputs));
  const std::string command =
      fmt::format("/usr/bin/python3 {}/ai/inference/media/testing/preprocess_reference.py {} {} {}",
                  TAVRO_SOURCE_ROOT, op, in.string(), out.string());
  EXPECT_EQ(std::system(command.c_str()), 0)
      << command << ": the port needs Debian's python3-numpy (installed by scripts/setup)";
  return encoders::testing::read_f64_tensors(out);
}

at::Tensor as_hwc(const DecodedImage& im) {
  const auto n = static_cast<std::int64_t>(std::size_t{im.width} * im.height * im.channels);
  at::Tensor flat =
      im.depth == 16
          ? at::from_blob(const_cast<std::uint16_t*>(im.samples16.data()), {n}, at::kShort)
                .to(at::kInt)
                .bitwise_and(0xFFFF)
          : at::from_blob(const_cast<std::uint8_t*>(im.samples8.data()), {n}, at::kByte)
                .to(at::kInt);
  return flat.view({im.height, im.width, im.channels}).to(at::kDouble);
}

TEST(ImagePreprocess, MatchesTheNumpyPort) {
  const std::array<float, 3> mean = {0.48145467f, 0.4578275f, 0.40821072f};
  const std::array<float, 3> std = {0.26862955f, 0.2613026f, 0.2757771f};
  std::vector<DecodedImage> images = {
      random_image(64, 64, 3, 8, 1),  random_image(50, 37, 4, 8, 2),  random_image(19, 45, 1, 8, 3),
      random_image(40, 40, 3, 16, 4), random_image(33, 33, 2, 16, 5), random_image(9, 9, 3, 8, 6),
  };
  for (std::uint32_t side : {24u, 32u}) {
    auto got = preprocess_image_batch(images, side, mean, std, at::kCPU, 3);
    ASSERT_OK(got);
    lora::TensorMap inputs = {{"side", at::full({1}, double(side), at::kDouble)},
                              {"mean", at::tensor({mean[0], mean[1], mean[2]}).to(at::kDouble)},
                              {"std", at::tensor({std[0], std[1], std[2]}).to(at::kDouble)}};
    for (std::size_t i = 0; i < images.size(); ++i) {
      inputs[fmt::format("image.{}", i)] = as_hwc(images[i]);
      inputs[fmt::format("depth.{}", i)] = at::full({1}, double(images[i].depth), at::kDouble);
    }
    auto port = run_port("preprocess", inputs);
    ASSERT_TRUE(port.count("pixels"));
    // One 8-bit step apart at most, in normalised units.
    const double step = 1.0 / 255.0 / 0.2613026 + 1e-6;
    EXPECT_LE((got->to(at::kDouble) - port["pixels"]).abs().max().item<double>(), step) << side;
  }
  // Normalisation alone, from the same 8-bit values, bit for bit: a square
  // image at its own side passes the resize unchanged.
  const DecodedImage same = random_image(16, 16, 3, 8, 9);
  EXPECT_EQ(resize_catmull_rom(same, 16).samples8, same.samples8);
  std::vector<float> mine(3 * 16 * 16);
  ASSERT_OK(image_to_pixels(same, 0, 16, mean, std, mine));
  auto port =
      run_port("normalise", {{"rgb8.0", as_hwc(same)},
                             {"mean", at::tensor({mean[0], mean[1], mean[2]}).to(at::kDouble)},
                             {"std", at::tensor({std[0], std[1], std[2]}).to(at::kDouble)}});
  ASSERT_TRUE(port.count("pixels.0"));
  const at::Tensor theirs = port["pixels.0"].to(at::kFloat).flatten();
  for (std::size_t i = 0; i < mine.size(); ++i)
    ASSERT_EQ(mine[i], theirs[static_cast<std::int64_t>(i)].item<float>()) << i;
}

}  // namespace
}  // namespace tavro::inference::media
