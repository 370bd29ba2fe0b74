#include "db/index/ann/exact_vectors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

namespace tavro::index {

ExactFile::~ExactFile() {
  if (map_) ::munmap(const_cast<void*>(map_), bytes_);
}

std::optional<std::vector<float>> ExactFile::read(std::uint64_t key) const {
  if (width_ == 0) return std::vector<float>{};
  const std::uint64_t row = width_ * sizeof(float);
  if (row / sizeof(float) != width_ || key > std::numeric_limits<std::uint64_t>::max() / row)
    return std::nullopt;
  const std::uint64_t offset = key * row;
  // A file shorter than its rows holds no vector past its end.
  if (!map_ || offset > bytes_ || bytes_ - offset < row) return std::nullopt;
  std::vector<float> out(width_);
  std::memcpy(out.data(), static_cast<const char*>(map_) + offset, row);
  return out;
}

Status write_exact_vectors(const std::filesystem::path& path, std::uint64_t dimensions,
                           std::span<const float> values) {
  const std::uint64_t d = dimensions == 0 ? 1 : dimensions;
  if (values.size() % d != 0)
    return fail(TavroError::other(fmt::format(
        "rescore companion buffer holds {} f32 values, not a whole multiple of dimensions {} — "
        "refusing to write a misaligned companion file",
        values.size(), d)));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(TavroError::io(errno, path.string()));
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size_bytes()));
  out.flush();
  if (!out) return fail(TavroError::io(errno ? errno : EIO, path.string()));
  return {};
}

Result<ExactFile> open_exact_vectors(const std::filesystem::path& path, std::uint64_t width) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(TavroError::io(errno, path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(TavroError::io(err, path.string()));
  }
  const auto bytes = static_cast<std::size_t>(st.st_size);
  void* map = nullptr;
  if (bytes > 0) {
    map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail(TavroError::io(err, path.string()));
    }
  }
  ::close(fd);
  return ExactFile(map, bytes, width);
}

}  // namespace tavro::index
