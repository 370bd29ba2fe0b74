#pragma once

// The settings a test fixture writes to its env file (KEY=value lines), read
// from the file the environment variable `var` names; empty when it names
// none.

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace tavro::bench {

inline std::map<std::string, std::string> read_fixture_env(const char* var) {
  std::map<std::string, std::string> out;
  const char* path = std::getenv(var);
  if (path == nullptr) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

}  // namespace tavro::bench
