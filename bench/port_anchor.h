#pragma once

// What the benchmarks that time a Python port share: a scratch directory
// of the process's own, removed at exit, and the seconds a port command
// prints on its standard output.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace tavro::bench {

// `tag` names the directory; the first call fixes it for the process.
inline std::filesystem::path scratch_dir(const char* tag) {
  static const std::string name = fmt::format("tavro-{}-bench-{}", tag, ::getpid());
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / name, ec);
    });
    return d;
  }();
  return dir;
}

// Aborts the run when the port fails: a ratio without its anchor is void.
inline double port_command_seconds(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  double s = 0;
  if (!pipe || std::fscanf(pipe, "%lf", &s) != 1) {
    fmt::print(stderr, "the numpy port failed: {}\n", command);
    std::abort();
  }
  ::pclose(pipe);
  return s;
}

}  // namespace tavro::bench
