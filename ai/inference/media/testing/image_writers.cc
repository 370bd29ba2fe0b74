#include "ai/inference/media/testing/image_writers.h"

#include <cstdio>
#include <cstring>
#include <random>

#include <unistd.h>
#include <stdexcept>

// clang-format off
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>
// clang-format on

namespace tavro::inference::media::testing {

namespace {

extern "C" void png_write_memory(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
extern "C" void png_flush_memory(png_structp) {}

void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  std::string typed = std::string(type, 4) + body;
  out += typed;
  put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

}  // namespace

DecodedImage random_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                          std::uint8_t depth, std::uint32_t seed) {
  std::mt19937 rng(seed);
  DecodedImage image{width, height, channels, depth, {}, {}};
  const std::size_t n = std::size_t{width} * height * channels;
  if (depth == 16) {
    image.samples16.resize(n);
    for (auto& v : image.samples16) v = static_cast<std::uint16_t>(rng());
  } else {
    image.samples8.resize(n);
    for (auto& v : image.samples8) v = static_cast<std::uint8_t>(rng());
  }
  return image;
}

std::string encode_png(const DecodedImage& image, const PngOptions& options) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encode failed");
  }
  png_set_write_fn(png, &out, png_write_memory, png_flush_memory);
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  const int interlace = options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  std::vector<std::uint8_t> indices;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  if (options.palette) {
    // One palette entry per distinct pixel; the test images are small.
    for (std::size_t p = 0; p < std::size_t{image.width} * image.height; ++p) {
      png_color c{image.samples8[p * image.channels], image.samples8[p * image.channels + 1],
                  image.samples8[p * image.channels + 2]};
      png_byte a = image.channels == 4 ? image.samples8[p * 4 + 3] : 255;
      std::size_t k = 0;
      for (; k < palette.size(); ++k) {
        if (palette[k].red == c.red && palette[k].green == c.green && palette[k].blue == c.blue &&
            alphas[k] == a)
          break;
      }
      if (k == palette.size()) {
        palette.push_back(c);
        alphas.push_back(a);
      }
      indices.push_back(static_cast<std::uint8_t>(k));
    }
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_PALETTE, interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  } else {
    png_set_IHDR(png, info, image.width, image.height, image.depth, types[image.channels],
                 interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  }
  png_write_info(png, info);
  if (image.depth == 16) png_set_swap(png);
  if (options.interlaced) png_set_interlace_handling(png);
  const std::size_t stride =
      options.palette ? image.width : std::size_t{image.width} * image.channels * (image.depth / 8);
  std::vector<png_bytep> rows(image.height);
  auto* base =
      options.palette ? indices.data()
      : image.depth == 16
          ? reinterpret_cast<std::uint8_t*>(const_cast<std::uint16_t*>(image.samples16.data()))
          : const_cast<std::uint8_t*>(image.samples8.data());
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = base + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string encode_jpeg(const DecodedImage& image, const JpegOptions& options) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = image.channels;
  info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, options.quality, TRUE);
  if (image.channels == 3) {
    for (int c = 0; c < 3; ++c) {
      info.comp_info[c].h_samp_factor = 1;
      info.comp_info[c].v_samp_factor = 1;
    }
  }
  if (options.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = std::size_t{image.width} * image.channels;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.samples8.data()) + info.next_scanline * stride;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string encode_tiff(const DecodedImage& image, bool lzw) {
  char name[] = "/tmp/tavro-tiff-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  TIFF* tif = TIFFOpen(name, "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.depth);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               image.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  if (image.channels == 2 || image.channels == 4) {
    const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(tif, TIFFTAG_COMPRESSION, lzw ? COMPRESSION_LZW : COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
  const std::size_t stride = std::size_t{image.width} * image.channels * (image.depth / 8);
  const auto* base = image.depth == 16
                         ? reinterpret_cast<const std::uint8_t*>(image.samples16.data())
                         : image.samples8.data();
  for (std::uint32_t y = 0; y < image.height; ++y)
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(base + y * stride), y, 0);
  TIFFClose(tif);
  std::FILE* f = std::fopen(name, "rb");
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
  std::fclose(f);
  std::remove(name);
  return out;
}

std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  const std::string row(1 + 3 * 16, '\0');
  uLongf size = compressBound(row.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(row.data()), row.size());
  packed.resize(size);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace tavro::inference::media::testing
