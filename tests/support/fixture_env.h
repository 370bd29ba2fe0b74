#pragma once

// Reads the settings a ctest fixture wrote for its service (see
// tests/CMakeLists.txt). Header-only so that any test can use it.

#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace tavro::testing {

// The KEY=VALUE pairs of <fixture root>/<service>/env; empty when the fixture
// has not run (the test should then fail loudly, not skip).
inline std::map<std::string, std::string> fixture_env(const std::string& service) {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(TAVRO_FIXTURE_ROOT) + "/" + service + "/env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline std::optional<std::string> fixture_value(const std::string& service,
                                                const std::string& key) {
  auto env = fixture_env(service);
  if (auto it = env.find(key); it != env.end()) return it->second;
  return std::nullopt;
}

inline std::string source_root() {
  return TAVRO_SOURCE_ROOT;
}
inline std::string node_binary() {
  return TAVRO_NODE;
}

}  // namespace tavro::testing
