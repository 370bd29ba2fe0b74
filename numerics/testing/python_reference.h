#pragma once

// Runs a reference computation in Debian's Python (/usr/bin/python3, which
// has numpy and torch; the first python3 on PATH may have neither). The
// script reads its input from the file named by argv[1] and prints its
// answer; a script that fails (an import among them) fails the test.
// Doubles travel as float.hex() texts, so nothing is lost either way.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace tavro::numerics::testing {

inline std::string hex_double(double x) {
  return fmt::format("{:a}", x);
}

inline std::string hex_list(const std::vector<double>& xs) {
  std::string out;
  for (double x : xs) {
    if (!out.empty()) out += ' ';
    out += hex_double(x);
  }
  return out;
}

// stdout of the script, or a failed assertion.
inline std::string run_python(const std::string& script, const std::string& input) {
  char input_path[] = "/tmp/tavro_pyref_XXXXXX";
  const int fd = ::mkstemp(input_path);
  EXPECT_GE(fd, 0);
  {
    std::ofstream f(input_path);
    f << input;
  }
  ::close(fd);
  char script_path[] = "/tmp/tavro_pyscript_XXXXXX";
  const int sfd = ::mkstemp(script_path);
  {
    std::ofstream f(script_path);
    f << script;
  }
  ::close(sfd);
  const std::string cmd = fmt::format("/usr/bin/python3 {} {}", script_path, input_path);
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int rc = ::pclose(pipe);
    EXPECT_EQ(rc, 0) << "reference script failed:\n" << script;
  }
  ::unlink(input_path);
  ::unlink(script_path);
  return out;
}

inline std::vector<double> parse_hex_list(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(std::strtod(word.c_str(), nullptr));
  return out;
}

}  // namespace tavro::numerics::testing
