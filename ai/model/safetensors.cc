#include "ai/model/safetensors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace tavro::model {

namespace {

struct DtypeRow {
  SafetensorsDtype dtype;
  std::string_view name;
  std::uint32_t width;
};

constexpr std::array<DtypeRow, 15> kDtypes{{
    {SafetensorsDtype::Bool, "BOOL", 1},
    {SafetensorsDtype::U8, "U8", 1},
    {SafetensorsDtype::I8, "I8", 1},
    {SafetensorsDtype::F8E5M2, "F8_E5M2", 1},
    {SafetensorsDtype::F8E4M3, "F8_E4M3", 1},
    {SafetensorsDtype::I16, "I16", 2},
    {SafetensorsDtype::U16, "U16", 2},
    {SafetensorsDtype::F16, "F16", 2},
    {SafetensorsDtype::BF16, "BF16", 2},
    {SafetensorsDtype::I32, "I32", 4},
    {SafetensorsDtype::U32, "U32", 4},
    {SafetensorsDtype::F32, "F32", 4},
    {SafetensorsDtype::I64, "I64", 8},
    {SafetensorsDtype::U64, "U64", 8},
    {SafetensorsDtype::F64, "F64", 8},
}};

constexpr u128 kU128Max = ~static_cast<u128>(0);

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A JSON value that is a non-negative integer, as nlohmann reads one: a
// float (3.0), a negative number or one beyond 64 bits is not.
std::optional<std::uint64_t> json_u64(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SafetensorsDtype> parse_safetensors_dtype(std::string_view text) {
  for (const auto& row : kDtypes) {
    if (row.name == text) return row.dtype;
  }
  return std::nullopt;
}

std::string_view safetensors_dtype_name(SafetensorsDtype dtype) {
  return kDtypes[static_cast<std::size_t>(dtype)].name;
}

std::uint32_t stored_width(SafetensorsDtype dtype) {
  return kDtypes[static_cast<std::size_t>(dtype)].width;
}

std::uint32_t counted_width(SafetensorsDtype dtype) {
  return std::max(4u, stored_width(dtype));
}

u128 saturating_mul(u128 a, u128 b) {
  if (a == 0 || b == 0) return 0;
  if (a > kU128Max / b) return kU128Max;
  return a * b;
}

u128 saturating_add(u128 a, u128 b) {
  return a > kU128Max - b ? kU128Max : a + b;
}

u128 element_count(std::span<const std::uint64_t> shape) {
  u128 n = 1;
  for (auto d : shape) n = saturating_mul(n, d);
  return n;
}

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::expected<SafetensorsHeader, std::string> parse_safetensors_header(std::string_view json,
                                                                       std::uint64_t data_size,
                                                                       std::string_view path) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        fmt::format("failed to parse safetensors header JSON of {}: {}", path, e.what()));
  }
  if (!doc.is_object()) {
    return std::unexpected(fmt::format("safetensors header of {} is not a JSON object", path));
  }
  SafetensorsHeader header;
  for (const auto& item : doc.items()) {
    const std::string& name = item.key();
    const auto& entry = item.value();
    if (name == "__metadata__") {
      if (entry.is_object()) {
        for (const auto& [k, v] : entry.items()) {
          if (v.is_string()) header.metadata.emplace(k, v.get<std::string>());
        }
      }
      continue;
    }
    auto refuse = [&](std::string_view what) {
      return std::unexpected(fmt::format("safetensors tensor '{}' in {} {}", name, path, what));
    };
    if (!entry.is_object()) return refuse("has a non-object header entry");
    auto dt = entry.find("dtype");
    if (dt == entry.end() || !dt->is_string()) return refuse("is missing a string 'dtype' field");
    auto dtype = parse_safetensors_dtype(dt->get_ref<const std::string&>());
    if (!dtype) {
      return refuse(fmt::format("has unsupported dtype '{}'", dt->get_ref<const std::string&>()));
    }
    auto sh = entry.find("shape");
    if (sh == entry.end() || !sh->is_array()) return refuse("is missing a 'shape' array field");
    SafetensorsTensor t{name, *dtype, {}, 0, 0};
    t.shape.reserve(sh->size());
    for (const auto& d : *sh) {
      auto dim = json_u64(d);
      if (!dim) return refuse("has a non-integer shape dimension");
      t.shape.push_back(*dim);
    }
    auto off = entry.find("data_offsets");
    if (off == entry.end() || !off->is_array() || off->size() != 2) {
      return refuse("is missing a two-element 'data_offsets' array field");
    }
    auto begin = json_u64((*off)[0]);
    auto end = json_u64((*off)[1]);
    if (!begin || !end) return refuse("has a non-integer data offset");
    if (*begin > *end || *end > data_size) {
      return refuse(fmt::format("has data_offsets [{}, {}] outside its data section of {} bytes",
                                *begin, *end, data_size));
    }
    u128 need = saturating_mul(element_count(t.shape), stored_width(t.dtype));
    if (need != static_cast<u128>(*end - *begin)) {
      return refuse(
          fmt::format("has data_offsets [{}, {}] holding {} bytes, but its shape and dtype "
                      "need {}",
                      *begin, *end, *end - *begin, u128_text(need)));
    }
    t.begin = *begin;
    t.end = *end;
    header.tensors.push_back(std::move(t));
  }
  return header;
}

SafetensorsFile::SafetensorsFile(SafetensorsFile&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      data_start_(o.data_start_),
      header_(std::move(o.header_)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& o) noexcept {
  if (this != &o) {
    release();
    map_ = std::exchange(o.map_, nullptr);
    size_ = std::exchange(o.size_, 0);
    data_start_ = o.data_start_;
    header_ = std::move(o.header_);
  }
  return *this;
}

SafetensorsFile::~SafetensorsFile() {
  release();
}

void SafetensorsFile::release() {
  if (map_ != nullptr && size_ > 0) ::munmap(const_cast<std::uint8_t*>(map_), size_);
  map_ = nullptr;
}

std::expected<SafetensorsFile, std::string> SafetensorsFile::open(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fmt::format("failed to open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("failed to stat {}: {}", path.string(), errno_text(err)));
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    return std::unexpected(
        fmt::format("failed to read safetensors header length prefix of {}: file holds {} bytes",
                    path.string(), size));
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    return std::unexpected(fmt::format("failed to map {}: {}", path.string(), errno_text(err)));
  }
  SafetensorsFile file;
  file.map_ = static_cast<const std::uint8_t*>(map);
  file.size_ = size;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | file.map_[i];
  if (n > size - 8) {
    return std::unexpected(fmt::format(
        "safetensors header length {} in {} exceeds the file's own size ({} bytes) — malformed "
        "header",
        n, path.string(), size));
  }
  std::string_view json(reinterpret_cast<const char*>(file.map_) + 8, n);
  auto header = parse_safetensors_header(json, size - 8 - n, path.string());
  if (!header) return std::unexpected(std::move(header.error()));
  file.header_ = std::move(*header);
  file.data_start_ = 8 + n;
  return file;
}

const SafetensorsTensor* SafetensorsFile::find(std::string_view name) const {
  for (const auto& t : header_.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::span<const std::uint8_t> SafetensorsFile::data(const SafetensorsTensor& tensor) const {
  return {map_ + data_start_ + tensor.begin, static_cast<std::size_t>(tensor.end - tensor.begin)};
}

std::expected<void, std::string> write_safetensors(const std::filesystem::path& path,
                                                   std::span<const SafetensorsEntry> entries) {
  std::vector<const SafetensorsEntry*> order;
  for (const auto& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::uint64_t offset = 0;
  for (const auto* e : order) {
    u128 need = saturating_mul(element_count(e->shape), stored_width(e->dtype));
    if (need != e->bytes.size()) {
      return std::unexpected(
          fmt::format("tensor '{}' holds {} bytes but its shape and dtype need {}", e->name,
                      e->bytes.size(), u128_text(need)));
    }
    header[e->name] = {{"dtype", safetensors_dtype_name(e->dtype)},
                       {"shape", e->shape},
                       {"data_offsets", {offset, offset + e->bytes.size()}}};
    offset += e->bytes.size();
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return std::unexpected(fmt::format("cannot create {}: {}", path.string(), errno_text(errno)));
  std::array<char, 8> prefix{};
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out.write(prefix.data(), prefix.size());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  for (const auto* e : order) {
    out.write(reinterpret_cast<const char*>(e->bytes.data()),
              static_cast<std::streamsize>(e->bytes.size()));
  }
  out.flush();
  if (!out)
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), errno_text(errno)));
  return {};
}

}  // namespace tavro::model
