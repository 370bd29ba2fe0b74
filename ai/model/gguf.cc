#include "ai/model/gguf.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "ai/model/safetensors.h"

namespace tavro::model {

namespace {

struct TypeRow {
  GgmlType type;
  GgmlTypeInfo info;
};

constexpr std::array<TypeRow, 15> kTypes{{
    {GgmlType::F32, {"F32", 1, 4, true, false}},
    {GgmlType::F16, {"F16", 1, 2, true, false}},
    {GgmlType::BF16, {"BF16", 1, 2, true, false}},
    {GgmlType::Q4_0, {"Q4_0", 32, 18, true, true}},
    {GgmlType::Q4_1, {"Q4_1", 32, 20, true, true}},
    {GgmlType::Q5_0, {"Q5_0", 32, 22, true, true}},
    {GgmlType::Q5_1, {"Q5_1", 32, 24, true, true}},
    {GgmlType::Q8_0, {"Q8_0", 32, 34, true, true}},
    {GgmlType::Q8_1, {"Q8_1", 32, 36, false, true}},
    {GgmlType::Q2K, {"Q2K", 256, 84, true, true}},
    {GgmlType::Q3K, {"Q3K", 256, 110, true, true}},
    {GgmlType::Q4K, {"Q4K", 256, 144, true, true}},
    {GgmlType::Q5K, {"Q5K", 256, 176, true, true}},
    {GgmlType::Q6K, {"Q6K", 256, 210, true, true}},
    {GgmlType::Q8K, {"Q8K", 256, 292, false, true}},
}};

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read little-endian

// Metadata value types of the format.
enum : std::uint32_t {
  kU8 = 0,
  kI8,
  kU16,
  kI16,
  kU32,
  kI32,
  kF32,
  kBool,
  kString,
  kArray,
  kU64,
  kI64,
  kF64,
};

constexpr int kMaxArrayNesting = 4;

std::uint32_t scalar_width(std::uint32_t type) {
  switch (type) {
    case kU8:
    case kI8:
    case kBool: return 1;
    case kU16:
    case kI16: return 2;
    case kU32:
    case kI32:
    case kF32: return 4;
    case kU64:
    case kI64:
    case kF64: return 8;
    default: return 0;
  }
}

class Parser {
 public:
  Parser(GgufSource& src, const GgufLimits& limits) : src_(src), limits_(limits) {}

  std::expected<GgufHeader, std::string> run() {
    GgufHeader h;
    std::uint32_t magic = 0;
    if (!read_le(magic)) return fail("file ends before the magic");
    if (magic != kMagic) return fail("not a GGUF file (bad magic)");
    if (!read_le(h.version)) return fail("file ends before the version");
    if (h.version != 2 && h.version != 3) {
      return fail(fmt::format("unsupported GGUF version {} (2 and 3 are read)", h.version));
    }
    std::uint64_t n_tensors = 0, n_kv = 0;
    if (!read_le(n_tensors) || !read_le(n_kv)) return fail("file ends inside the counts");
    if (n_tensors > limits_.max_tensors) {
      return fail(
          fmt::format("tensor count {} exceeds the limit of {}", n_tensors, limits_.max_tensors));
    }
    if (n_kv > limits_.max_metadata) {
      return fail(
          fmt::format("metadata count {} exceeds the limit of {}", n_kv, limits_.max_metadata));
    }
    for (std::uint64_t k = 0; k < n_kv; ++k) {
      auto key = read_string();
      if (!key) return std::unexpected(key.error());
      std::uint32_t type = 0;
      if (!read_le(type)) return fail("file ends inside a metadata value type");
      auto value = read_value(type, 0);
      if (!value) return std::unexpected(value.error());
      h.metadata.insert_or_assign(std::move(*key), std::move(*value));
    }
    if (auto it = h.metadata.find("general.alignment"); it != h.metadata.end()) {
      const auto& v = it->second;
      std::uint64_t a = v.kind == GgufValue::Kind::Unsigned ? v.u : 0;
      if (a == 0 || (a & (a - 1)) != 0 || a > (1u << 16)) {
        return fail("general.alignment must be a power of two no larger than 65536");
      }
      h.alignment = a;
    }
    h.tensors.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_tensors, 4096)));
    for (std::uint64_t t = 0; t < n_tensors; ++t) {
      GgufTensorInfo info;
      auto name = read_string();
      if (!name) return std::unexpected(name.error());
      info.name = std::move(*name);
      std::uint32_t n_dims = 0;
      if (!read_le(n_dims)) return fail("file ends inside a tensor entry");
      if (n_dims > limits_.max_dims) {
        return fail(fmt::format("tensor '{}' has {} dimensions (at most {})", info.name, n_dims,
                                limits_.max_dims));
      }
      info.dims.resize(n_dims);
      for (auto& d : info.dims) {
        if (!read_le(d)) return fail("file ends inside a tensor entry");
      }
      std::uint32_t type_id = 0;
      if (!read_le(type_id) || !read_le(info.offset))
        return fail("file ends inside a tensor entry");
      auto type = ggml_type_from_id(type_id);
      if (!type)
        return fail(fmt::format("tensor '{}' has unknown GGML type {}", info.name, type_id));
      info.type = *type;
      h.tensors.push_back(std::move(info));
    }
    u128 end = src_.position();
    end = (end + h.alignment - 1) / h.alignment * h.alignment;
    if (end > src_.size()) return fail("the data section starts beyond the end of the file");
    h.data_offset = static_cast<std::uint64_t>(end);
    std::uint64_t data_size = src_.size() - h.data_offset;
    for (auto& info : h.tensors) {
      const auto& ti = ggml_type_info(info.type);
      u128 n = element_count(info.dims);
      if (n % ti.block_elements != 0) {
        // Left for the caller, which names the block size in its own words;
        // the byte size below is then not used.
        info.elements = n > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(n);
        info.bytes = 0;
        info.whole_blocks = false;
        continue;
      }
      u128 bytes = n / ti.block_elements * ti.block_bytes;
      if (info.offset % h.alignment != 0) {
        return fail(fmt::format("tensor '{}' data offset {} is not aligned to {}", info.name,
                                info.offset, h.alignment));
      }
      if (bytes > data_size || info.offset > data_size - bytes) {
        return fail(
            fmt::format("tensor '{}' data [{}, +{}) lies beyond the file's data section "
                        "of {} bytes",
                        info.name, info.offset, u128_text(bytes), data_size));
      }
      info.elements = static_cast<std::uint64_t>(n);
      info.bytes = static_cast<std::uint64_t>(bytes);
    }
    return h;
  }

 private:
  static std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
  }

  template <typename T>
  bool read_le(T& out) {
    std::array<std::uint8_t, sizeof(T)> b{};
    if (!src_.read(b.data(), b.size())) return false;
    std::uint64_t v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | b[i];
    std::memcpy(&out, &v, sizeof(T));  // little-endian host
    return true;
  }

  std::expected<std::string, std::string> read_string() {
    std::uint64_t len = 0;
    if (!read_le(len)) return fail("file ends inside a string length");
    if (len > limits_.max_string) {
      return fail(fmt::format("string length {} exceeds the limit of {}", len, limits_.max_string));
    }
    if (len > src_.size() - src_.position()) return fail("a string runs past the end of the file");
    std::string s(static_cast<std::size_t>(len), '\0');
    if (!src_.read(s.data(), s.size())) return fail("a string runs past the end of the file");
    return s;
  }

  std::expected<GgufValue, std::string> read_value(std::uint32_t type, int depth) {
    GgufValue v;
    switch (type) {
      case kString: {
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        v.kind = GgufValue::Kind::String;
        v.s = std::move(*s);
        return v;
      }
      case kArray: {
        if (depth >= kMaxArrayNesting) return fail("metadata arrays nest too deeply");
        std::uint32_t elem = 0;
        std::uint64_t count = 0;
        if (!read_le(elem) || !read_le(count)) return fail("file ends inside an array header");
        if (count > limits_.max_array) {
          return fail(
              fmt::format("array length {} exceeds the limit of {}", count, limits_.max_array));
        }
        v.kind = GgufValue::Kind::Array;
        v.array_type = elem;
        v.array_length = count;
        if (auto w = scalar_width(elem); w != 0) {
          u128 bytes = static_cast<u128>(count) * w;
          if (bytes > src_.size() - src_.position() ||
              !src_.skip(static_cast<std::uint64_t>(bytes))) {
            return fail("an array runs past the end of the file");
          }
          return v;
        }
        if (elem != kString && elem != kArray) {
          return fail(fmt::format("unknown metadata value type {}", elem));
        }
        for (std::uint64_t i = 0; i < count; ++i) {
          auto item = read_value(elem, depth + 1);
          if (!item) return std::unexpected(item.error());
        }
        return v;
      }
      default: break;
    }
    auto w = scalar_width(type);
    if (w == 0) return fail(fmt::format("unknown metadata value type {}", type));
    std::array<std::uint8_t, 8> b{};
    if (!src_.read(b.data(), w)) return fail("file ends inside a metadata value");
    std::uint64_t raw = 0;
    for (std::size_t i = w; i-- > 0;) raw = (raw << 8) | b[i];
    switch (type) {
      case kU8:
      case kU16:
      case kU32:
      case kU64:
        v.kind = GgufValue::Kind::Unsigned;
        v.u = raw;
        break;
      case kI8:
        v.kind = GgufValue::Kind::Signed;
        v.i = static_cast<std::int8_t>(raw);
        break;
      case kI16:
        v.kind = GgufValue::Kind::Signed;
        v.i = static_cast<std::int16_t>(raw);
        break;
      case kI32:
        v.kind = GgufValue::Kind::Signed;
        v.i = static_cast<std::int32_t>(raw);
        break;
      case kI64:
        v.kind = GgufValue::Kind::Signed;
        v.i = static_cast<std::int64_t>(raw);
        break;
      case kF32: {
        float f = 0;
        auto r32 = static_cast<std::uint32_t>(raw);
        std::memcpy(&f, &r32, 4);
        v.kind = GgufValue::Kind::Float;
        v.f = f;
        break;
      }
      case kF64:
        v.kind = GgufValue::Kind::Float;
        std::memcpy(&v.f, &raw, 8);
        break;
      case kBool:
        v.kind = GgufValue::Kind::Bool;
        v.b = raw != 0;
        break;
      default: break;
    }
    return v;
  }

  GgufSource& src_;
  const GgufLimits& limits_;
};

// A file read through an 8 KiB buffer.
class FileSource final : public GgufSource {
 public:
  // Takes the file over: it is closed before the buffer it reads through goes.
  FileSource(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {
    std::setvbuf(f_, buffer_.data(), _IOFBF, buffer_.size());
  }
  ~FileSource() override { std::fclose(f_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  bool read(void* out, std::size_t n) override {
    if (n > size_ - pos_) return false;
    if (n != 0 && std::fread(out, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) override {
    if (n > size_ - pos_) return false;
    if (std::fseek(f_, static_cast<long>(pos_ + n), SEEK_SET) != 0) return false;
    pos_ += n;
    return true;
  }
  std::uint64_t position() const override { return pos_; }
  std::uint64_t size() const override { return size_; }

 private:
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::array<char, 8192> buffer_{};
};

}  // namespace

std::optional<GgmlType> ggml_type_from_id(std::uint32_t id) {
  for (const auto& row : kTypes) {
    if (static_cast<std::uint32_t>(row.type) == id) return row.type;
  }
  return std::nullopt;
}

const GgmlTypeInfo& ggml_type_info(GgmlType type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row.info;
  }
  return kTypes[0].info;  // unreachable: every enumerator has a row
}

const GgufTensorInfo* GgufHeader::find(std::string_view name) const {
  for (const auto& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool GgufMemorySource::read(void* out, std::size_t n) {
  if (n > bytes_.size() - pos_) return false;
  if (n != 0) std::memcpy(out, bytes_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool GgufMemorySource::skip(std::uint64_t n) {
  if (n > bytes_.size() - pos_) return false;
  pos_ += n;
  return true;
}

std::expected<GgufHeader, std::string> parse_gguf_header(GgufSource& source,
                                                         const GgufLimits& limits) {
  return Parser(source, limits).run();
}

std::expected<GgufHeader, GgufOpenError> read_gguf_file_header(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return std::unexpected(
        GgufOpenError{true, std::error_code(errno, std::generic_category()).message()});
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    std::fclose(f);
    return std::unexpected(GgufOpenError{true, ec.message()});
  }
  FileSource src(f, size);
  auto h = parse_gguf_header(src);
  if (!h) return std::unexpected(GgufOpenError{false, std::move(h.error())});
  return std::move(*h);
}

}  // namespace tavro::model
