#pragma once

// The "rawf32" companion of a quantised segment: its rows' exact f32
// vectors, row-major, no header. A loaded segment never reads it whole:
// the file is mapped read-only and one row at a time is copied out at its
// offset (no file position is shared, so searches may share the file, and
// a rescore costs no system call per candidate). A bundle's files are
// never rewritten once published, so the mapping stays valid.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::index {

class ExactFile {
 public:
  ExactFile(const void* map, std::size_t bytes, std::uint64_t width)
      : map_(map), bytes_(bytes), width_(width) {}
  ExactFile(ExactFile&& other) noexcept
      : map_(other.map_), bytes_(other.bytes_), width_(other.width_) {
    other.map_ = nullptr;
  }
  ExactFile& operator=(ExactFile&&) = delete;
  ~ExactFile();

  std::uint64_t width() const { return width_; }
  // Row `key`'s values; none when the file holds no whole row there or a
  // read fails.
  std::optional<std::vector<float>> read(std::uint64_t key) const;

 private:
  const void* map_;
  std::size_t bytes_;
  std::uint64_t width_;
};

// Refuses a buffer that is not a whole number of rows of `dimensions`
// values (a width of 0 counts as 1).
[[nodiscard]] Status write_exact_vectors(const std::filesystem::path& path,
                                         std::uint64_t dimensions, std::span<const float> values);
[[nodiscard]] Result<ExactFile> open_exact_vectors(const std::filesystem::path& path,
                                                   std::uint64_t width);

}  // namespace tavro::index
