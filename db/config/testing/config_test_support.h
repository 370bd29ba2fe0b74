#pragma once

// Loading from a configuration text and an environment map, inside a
// temporary directory of the test's own, with a fixed machine memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "db/config/config.h"
#include "tests/support/temp_dir.h"

namespace tavro::config::testing {

using Env = std::map<std::string, std::string>;

using ::tavro::testing::TempDir;

// A machine with 16 GiB and no cgroup limit.
inline LoadOptions options_in(const TempDir& dir) {
  LoadOptions o;
  o.search_dirs = std::vector<std::filesystem::path>{};
  o.memory.meminfo = dir.write("proc/meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\n");
  o.memory.cgroup_v2_max = dir.path() / "absent-v2";
  o.memory.cgroup_v1_limit = dir.path() / "absent-v1";
  return o;
}

// Loads `text` as the configuration file (none when text is nullopt).
inline Result<TavroConfig> load_text(const TempDir& dir, const std::optional<std::string>& text,
                                     const Env& env = {}) {
  std::optional<std::filesystem::path> path;
  if (text) path = dir.write("tavro.toml", *text);
  return TavroConfig::load_with_env(path, env, options_in(dir));
}

// The text of a Config error, or the display of any other kind.
inline std::string error_text(const Result<TavroConfig>& r) {
  if (r) return "<loaded>";
  if (const auto* c = r.error().as<TavroError::Config>()) return c->text;
  return r.error().display();
}

}  // namespace tavro::config::testing
