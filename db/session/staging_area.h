#pragma once

// The directory in which this process stages the store's Parquet files on
// local disk, under <artifact_dir>/staging. Each process has its own,
// claimed by an exclusive lock that lives as long as the process: a
// directory whose lock can be taken belongs to a process that is gone
// (killed mid-write, say) and its files are leftovers, removed when the
// next process claims its own. A process that ends normally removes its
// directory itself.

#include <filesystem>
#include <memory>

#include "base/tavro_error.h"

namespace tavro::db {

class StagingArea {
 public:
  // Sweeps the leftovers of dead processes under `base` (made when
  // missing), then claims a fresh directory there.
  [[nodiscard]] static Result<std::unique_ptr<StagingArea>> claim(
      const std::filesystem::path& base);
  ~StagingArea();
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  StagingArea(std::filesystem::path dir, std::filesystem::path lock, int fd)
      : dir_(std::move(dir)), lock_(std::move(lock)), fd_(fd) {}
  std::filesystem::path dir_;
  std::filesystem::path lock_;
  int fd_ = -1;
};

}  // namespace tavro::db
