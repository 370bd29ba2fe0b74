#pragma once

// The safetensors container: an 8-byte
// little-endian header length N, N bytes of JSON naming every tensor's dtype,
// shape and byte range, then the tensor data.
//
// Every header is checked whole before a tensor byte is touched: a range
// must lie inside the data section (begin <= end <= data size) and hold
// exactly elements x stored width bytes, with the element count taken in
// 128-bit arithmetic, so a crafted shape or offset can neither wrap to a
// small size nor point outside the mapping.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model {

using u128 = unsigned __int128;

enum class SafetensorsDtype : std::uint8_t {
  Bool,
  U8,
  I8,
  F8E5M2,
  F8E4M3,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  I64,
  U64,
  F64,
};

// The dtype a header text names ("BOOL", "F16", ...), exact upper case.
std::optional<SafetensorsDtype> parse_safetensors_dtype(std::string_view text);
std::string_view safetensors_dtype_name(SafetensorsDtype dtype);
// Bytes one element occupies in the file.
std::uint32_t stored_width(SafetensorsDtype dtype);
// Bytes one element is counted at once loaded: at least 4.
std::uint32_t counted_width(SafetensorsDtype dtype);

// Product of the dimensions, saturating at the largest 128-bit value.
u128 element_count(std::span<const std::uint64_t> shape);
u128 saturating_mul(u128 a, u128 b);
u128 saturating_add(u128 a, u128 b);
std::string u128_text(u128 v);

struct SafetensorsTensor {
  std::string name;
  SafetensorsDtype dtype;
  std::vector<std::uint64_t> shape;
  // Byte range inside the data section (after the header).
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

struct SafetensorsHeader {
  // Tensors in the order the header lists them; "__metadata__" is not one.
  std::vector<SafetensorsTensor> tensors;
  std::map<std::string, std::string> metadata;
};

// Reads a header's JSON (the N bytes after the length prefix), for a file
// whose data section holds data_size bytes. The refusal texts name the
// tensor and `path`; callers put them in their own error kind.
std::expected<SafetensorsHeader, std::string> parse_safetensors_header(std::string_view json,
                                                                       std::uint64_t data_size,
                                                                       std::string_view path);

// A safetensors file mapped read-only, its header checked.
class SafetensorsFile {
 public:
  static std::expected<SafetensorsFile, std::string> open(const std::filesystem::path& path);
  SafetensorsFile(SafetensorsFile&&) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&&) noexcept;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  const SafetensorsHeader& header() const { return header_; }
  const SafetensorsTensor* find(std::string_view name) const;
  // The tensor's bytes inside the mapping; valid while the file is.
  std::span<const std::uint8_t> data(const SafetensorsTensor& tensor) const;
  std::uint64_t size() const { return size_; }

 private:
  SafetensorsFile() = default;
  void release();

  const std::uint8_t* map_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t data_start_ = 0;
  SafetensorsHeader header_;
};

// One tensor to write: its name, dtype, shape and raw little-endian bytes.
struct SafetensorsEntry {
  std::string name;
  SafetensorsDtype dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> bytes;
};

// Writes a safetensors file: the header lists the entries in name order,
// their data packed in the same order; the header is padded with spaces to
// a multiple of 8 bytes. Refuses an entry whose byte count does not match
// its shape and dtype.
std::expected<void, std::string> write_safetensors(const std::filesystem::path& path,
                                                   std::span<const SafetensorsEntry> entries);

}  // namespace tavro::model
