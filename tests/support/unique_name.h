#pragma once

// Names that no other test case, test process or earlier run has used: for
// temporary folders, object-store roots and Postgres databases that tests
// share with each other on one fixture. The suffix is 16 lowercase hex digits,
// so a name made of a lowercase prefix is a valid unquoted SQL identifier and
// bucket or container path segment.

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tavro::testing {

inline std::string unique_name(std::string_view prefix = "t") {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{:016x}", prefix, static_cast<std::uint64_t>(rng()));
}

}  // namespace tavro::testing
