#pragma once

// Test-only: runs a reference script under the system's Python, whose torch
// and numpy are the numerical references, and reads the float32 files it
// writes. A machine without them fails the test (never skips it): a
// reference that cannot run is a broken test environment, not a pass.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

namespace tavro::fine_tune::testing {

// Runs `script` with `dir` as its one argument; its standard output.
inline std::string run_reference(const std::filesystem::path& dir, const std::string& script) {
  const auto path = dir / "reference.py";
  std::ofstream(path) << script;
  const std::string command =
      std::string(TAVRO_SYSTEM_PYTHON) + " " + path.string() + " " + dir.string() + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot start " << TAVRO_SYSTEM_PYTHON;
    return out;
  }
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << TAVRO_SYSTEM_PYTHON << " with torch and numpy is required:\n" << out;
  return out;
}

// A float32 file of the script (numpy's tofile) as a tensor of `shape`.
inline at::Tensor read_f32(const std::filesystem::path& file, at::IntArrayRef shape) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing reference file " << file;
    return at::zeros(shape);
  }
  std::vector<float> values;
  in.seekg(0, std::ios::end);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  in.seekg(0);
  values.resize(bytes / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(bytes));
  return at::from_blob(values.data(), {static_cast<std::int64_t>(values.size())}, at::kFloat)
      .clone()
      .reshape(shape);
}

}  // namespace tavro::fine_tune::testing
