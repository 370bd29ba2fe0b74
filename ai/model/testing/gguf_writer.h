#pragma once

// Test-only: writes GGUF files (version 3) byte by byte from the published
// layout, so the reader is tested against files made independently of it.
// A tensor's data may be left out (`sparse`): the file is then extended to
// its declared size without writing the bytes, which keeps large shapes
// cheap on disk.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro::model::testing {

struct GgufTestTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;          // GGUF type id
  std::vector<std::uint8_t> data;  // empty: zero bytes of the declared size
};

class GgufBuilder {
 public:
  GgufBuilder& version(std::uint32_t v);
  GgufBuilder& meta_u32(const std::string& key, std::uint32_t v);
  GgufBuilder& meta_string(const std::string& key, const std::string& v);
  GgufBuilder& tensor(GgufTestTensor t);

  // The header bytes (through the alignment padding), data offsets packed.
  std::vector<std::uint8_t> header() const;
  // The whole file: header then data (zeros for tensors without data).
  std::vector<std::uint8_t> bytes() const;
  // Writes the header and data; tensors without data become a hole.
  void write(const std::filesystem::path& path) const;

  // Bytes a tensor of this type and element count takes.
  static std::uint64_t tensor_bytes(std::uint32_t type, std::uint64_t elements);

 private:
  std::uint64_t align(std::uint64_t v) const;

  std::uint32_t version_ = 3;
  std::uint64_t alignment_ = 32;
  std::vector<std::uint8_t> meta_;
  std::uint64_t meta_count_ = 0;
  std::vector<GgufTestTensor> tensors_;
};

}  // namespace tavro::model::testing
