#pragma once

// A directory of one test's own, removed with everything in it when the
// object goes. Its path is canonical (a symlinked temporary root is
// resolved), so tests may compare it with paths the code under test has
// canonicalized itself.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/support/unique_name.h"

namespace tavro::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavro") {
    path_ = std::filesystem::temp_directory_path() / unique_name(std::string(prefix) + "-");
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `text` to the relative path `name`, making its folders.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tavro::testing
