#include "ai/inference/media/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// clang-format off
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
// clang-format on

#include <fmt/format.h>

namespace tavro::inference::media {

namespace {

TavroError decode_error(std::string text) {
  return TavroError(TavroError::Inference{std::move(text)});
}

// What a decode that may longjmp hands back: plain C storage, so that
// nothing with a destructor lives across its setjmp. The caller copies the
// pixels out and frees them.
struct RawImage {
  unsigned char* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int depth = 8;
  char message[JMSG_LENGTH_MAX + 160] = {0};
  bool size_refused = false;
};

void set_message(RawImage* out, const char* text) {
  std::snprintf(out->message, sizeof(out->message), "%s", text);
}

bool size_ok(std::uint64_t w, std::uint64_t h) {
  return w != 0 && h != 0 && w <= kMaxImageSide && h <= kMaxImageSide;
}

std::uint32_t big_endian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// ---- PNG -----------------------------------------------------------------

struct PngReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
  RawImage* out;
  std::jmp_buf jump;
};

extern "C" void png_read_memory(png_structp png, png_bytep dst, png_size_t n) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (n > r->size - r->at) png_error(png, "the file ends before its image data");
  std::memcpy(dst, r->data + r->at, n);
  r->at += n;
}

extern "C" void png_fail(png_structp png, png_const_charp text) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  set_message(r->out, text);
  std::longjmp(r->jump, 1);
}

extern "C" void png_quiet(png_structp, png_const_charp) {}

// Grey, grey + alpha, RGB or RGBA at the stored depth (palette and tRNS
// expanded, interlacing undone, 16-bit samples in host order).
bool decode_png_raw(const unsigned char* data, std::size_t size, RawImage* out) {
  PngReader reader{data, size, 0, out, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_fail, png_quiet);
  if (!png) {
    set_message(out, "cannot create the PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  png_bytep* volatile rows = nullptr;
  if (setjmp(reader.jump)) {
    std::free(rows);
    std::free(out->pixels);
    out->pixels = nullptr;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (!info) png_error(png, "cannot create the PNG info block");
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_read_fn(png, &reader, png_read_memory);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (!size_ok(w, h)) {
    out->size_refused = true;
    out->width = w;
    out->height = h;
    png_error(png, "image size refused");
  }
  const int type = png_get_color_type(png, info);
  const int bits = png_get_bit_depth(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && bits < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bits == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  out->pixels = static_cast<unsigned char*>(std::malloc(stride * h));
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
  if (!out->pixels || !rows) png_error(png, "out of memory for the PNG pixels");
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out->pixels + y * stride;
  png_read_image(png, rows);
  std::free(rows);
  rows = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  out->width = w;
  out->height = h;
  out->channels = channels;
  out->depth = depth;
  return true;
}

// ---- JPEG ----------------------------------------------------------------

struct JpegFailure {
  jpeg_error_mgr mgr;
  RawImage* out;
  std::jmp_buf jump;
};

extern "C" void jpeg_fail(j_common_ptr info) {
  auto* f = reinterpret_cast<JpegFailure*>(info->err);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  set_message(f->out, text);
  std::longjmp(f->jump, 1);
}

extern "C" void jpeg_quiet(j_common_ptr, int) {}

// Grey stays grey; every other colour space is decoded to RGB.
bool decode_jpeg_raw(const unsigned char* data, std::size_t size, RawImage* out) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  failure.out = out;
  info.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  failure.mgr.emit_message = jpeg_quiet;
  if (setjmp(failure.jump)) {
    std::free(out->pixels);
    out->pixels = nullptr;
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The largest legitimate working set: a full-size RGB canvas, twice.
  info.mem->max_memory_to_use = 2L * 3 * kMaxImageSide * kMaxImageSide;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (!size_ok(info.image_width, info.image_height)) {
    out->size_refused = true;
    out->width = info.image_width;
    out->height = info.image_height;
    jpeg_destroy_decompress(&info);
    return false;
  }
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    set_message(out, "CMYK JPEG images are not supported");
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t{info.output_width} * info.output_components;
  out->pixels = static_cast<unsigned char*>(std::malloc(stride * info.output_height));
  if (!out->pixels) {
    set_message(out, "out of memory for the JPEG pixels");
    jpeg_destroy_decompress(&info);
    return false;
  }
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->pixels + std::size_t{info.output_scanline} * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  out->width = info.output_width;
  out->height = info.output_height;
  out->channels = info.output_components;
  out->depth = 8;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- TIFF ----------------------------------------------------------------

struct TiffMemory {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
  std::string message;
};

tmsize_t tiff_read(thandle_t h, void* dst, tmsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), m->size - m->at);
  std::memcpy(dst, m->data + m->at, take);
  m->at += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->size : 0;
  const std::uint64_t to = base + off;
  if (to > m->size) return static_cast<toff_t>(-1);
  m->at = static_cast<std::size_t>(to);
  return to;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<TiffMemory*>(h)->size;
}
int tiff_map(thandle_t, void**, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
  auto* m = static_cast<TiffMemory*>(user);
  if (m->message.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof(text), fmt, args);
    m->message = module ? fmt::format("{}: {}", module, text) : std::string(text);
  }
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

Result<DecodedImage> decode_tiff(std::string_view bytes) {
  TiffMemory memory{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  // One RGBA raster of the largest accepted size is the biggest single
  // allocation a legitimate file needs.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{4} * kMaxImageSide * kMaxImageSide + 4096);
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &memory);
  TIFF* tif = TIFFClientOpenExt("image", "rm", &memory, tiff_read, tiff_write, tiff_seek,
                                tiff_close, tiff_size, tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  auto failed = [&](std::string_view what) {
    return decode_error(fmt::format("TIFF decode failed: {}",
                                    memory.message.empty() ? std::string(what) : memory.message));
  };
  if (!tif) return std::unexpected(failed("not a readable TIFF file"));
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (auto size = check_image_size(w, h); !size) {
    TIFFClose(tif);
    return std::unexpected(std::move(size.error()));
  }
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return std::unexpected(failed("cannot read the image data"));
  DecodedImage image{w, h, 4, 8, {}, {}};
  image.samples8.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t p = raster[i];
    image.samples8[4 * i] = static_cast<std::uint8_t>(TIFFGetR(p));
    image.samples8[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
    image.samples8[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
    image.samples8[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  return image;
}

// The header's declared size, read before the decoder allocates anything.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::string_view bytes) {
  // Signature (8), chunk length (4), "IHDR" (4), width, height.
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return std::pair{big_endian32(p + 16), big_endian32(p + 20)};
}

Result<DecodedImage> from_raw(bool ok, RawImage& raw, std::string_view format) {
  if (raw.size_refused) {
    auto size = check_image_size(raw.width, raw.height);
    std::free(raw.pixels);
    if (!size) return std::unexpected(std::move(size.error()));
  }
  if (!ok) {
    std::free(raw.pixels);
    return std::unexpected(decode_error(fmt::format("{} decode failed: {}", format, raw.message)));
  }
  DecodedImage image{raw.width,
                     raw.height,
                     static_cast<std::uint8_t>(raw.channels),
                     static_cast<std::uint8_t>(raw.depth),
                     {},
                     {}};
  const std::size_t count = std::size_t{raw.width} * raw.height * raw.channels;
  if (raw.depth == 16) {
    image.samples16.resize(count);
    std::memcpy(image.samples16.data(), raw.pixels, count * 2);
  } else {
    image.samples8.assign(raw.pixels, raw.pixels + count);
  }
  std::free(raw.pixels);
  return image;
}

}  // namespace

Status check_image_size(std::uint64_t width, std::uint64_t height) {
  if (size_ok(width, height)) return {};
  return std::unexpected(decode_error(
      fmt::format("image of {}x{} pixels refused: each side must be between 1 and {} pixels", width,
                  height, kMaxImageSide)));
}

Result<DecodedImage> decode_image(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 8 && png_sig_cmp(data, 0, 8) == 0) {
    if (auto size = png_header_size(bytes)) {
      if (auto ok = check_image_size(size->first, size->second); !ok)
        return std::unexpected(std::move(ok.error()));
    }
    RawImage raw;
    const bool ok = decode_png_raw(data, bytes.size(), &raw);
    return from_raw(ok, raw, "PNG");
  }
  if (bytes.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    RawImage raw;
    const bool ok = decode_jpeg_raw(data, bytes.size(), &raw);
    return from_raw(ok, raw, "JPEG");
  }
  if (bytes.size() >= 4 && (bytes.substr(0, 4) == std::string_view("II*\0", 4) ||
                            bytes.substr(0, 4) == std::string_view("MM\0*", 4))) {
    return decode_tiff(bytes);
  }
  return std::unexpected(
      decode_error("unrecognised image format: the content is not PNG, JPEG or TIFF"));
}

}  // namespace tavro::inference::media
