#pragma once

// A benchmark cannot go on without its set-up: say why and end.

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace tavro::bench {

inline void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "bench set-up failed: {}\n", what);
    std::exit(1);
  }
}

}  // namespace tavro::bench
