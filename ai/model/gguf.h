#pragma once

// The GGUF container's header, read by the model store and the model
// bundle: metadata, the tensor table and where the tensor data starts.
// Versions 2 and 3 are read.
//
// The header is untrusted input read from a stream: every count and string
// length is capped before anything is allocated for it, every read stops at
// the end of the file, a tensor's byte size is taken in 128-bit arithmetic
// and its range must lie inside the file. A header that passes can be used
// to read any tensor without a further bounds check.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model {

// The GGML tensor types the reader knows, by their GGUF type ids. Any other
// id refuses the header.
enum class GgmlType : std::uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2K = 10,
  Q3K = 11,
  Q4K = 12,
  Q5K = 13,
  Q6K = 14,
  Q8K = 15,
  BF16 = 30,
};

struct GgmlTypeInfo {
  std::string_view name;  // "F32", "Q4_0", "Q4K", ...
  std::uint32_t block_elements;
  std::uint32_t block_bytes;
  bool accepted;   // the engine serves it
  bool quantized;  // stays in its block format when it is a layer weight
};

std::optional<GgmlType> ggml_type_from_id(std::uint32_t id);
const GgmlTypeInfo& ggml_type_info(GgmlType type);

struct GgufTensorInfo {
  std::string name;
  // Dimensions as GGUF stores them: the fastest-varying first.
  std::vector<std::uint64_t> dims;
  GgmlType type;
  // Offset inside the data section, and the byte count.
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t elements = 0;
  // False when the element count is not a whole number of blocks of its
  // type: the range was not checked and `bytes` is 0; such a tensor must
  // not be read.
  bool whole_blocks = true;
};

// A metadata value. Arrays are kept as their element type and length only:
// nothing in the model store reads their contents.
struct GgufValue {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float, Bool, String, Array };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string s;
  std::uint32_t array_type = 0;
  std::uint64_t array_length = 0;
};

struct GgufHeader {
  std::uint32_t version = 0;
  std::map<std::string, GgufValue> metadata;
  std::vector<GgufTensorInfo> tensors;  // in file order
  std::uint64_t alignment = 32;
  // Absolute file offset of the data section.
  std::uint64_t data_offset = 0;

  const GgufTensorInfo* find(std::string_view name) const;
};

// Caps on what a header may declare, far above any real checkpoint.
struct GgufLimits {
  std::uint64_t max_tensors = 1u << 20;
  std::uint64_t max_metadata = 1u << 20;
  std::uint64_t max_string = 1u << 24;
  std::uint64_t max_array = 1u << 26;
  std::uint32_t max_dims = 4;
};

// A source of bytes: a memory span, or a file read through a buffer.
class GgufSource {
 public:
  virtual ~GgufSource() = default;
  // Reads exactly n bytes; false at the end of the source.
  virtual bool read(void* out, std::size_t n) = 0;
  virtual bool skip(std::uint64_t n) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
};

class GgufMemorySource final : public GgufSource {
 public:
  explicit GgufMemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool read(void* out, std::size_t n) override;
  bool skip(std::uint64_t n) override;
  std::uint64_t position() const override { return pos_; }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// Parses a header; the error is the reader's own text.
std::expected<GgufHeader, std::string> parse_gguf_header(GgufSource& source,
                                                         const GgufLimits& limits = {});

// Opens `path` and parses its header through an 8 KiB buffer. The error
// distinguishes an open failure (io true, the system's text) from a parse
// failure (the reader's text).
struct GgufOpenError {
  bool io = false;
  std::string text;
};
std::expected<GgufHeader, GgufOpenError> read_gguf_file_header(const std::filesystem::path& path);

}  // namespace tavro::model
