#pragma once

// The display forms of errors, in one place. Every error text that names an
// OS error, a duration or an unexpected name takes its form from here, so
// the forms stay the same wherever a message is built:
//   - an OS error: "No such file or directory (os error 2)";
//   - a duration: whole seconds as "30s", else the seconds with their
//     fraction and no trailing zeros, "1.5s", "0.25s";
//   - an unexpected name against the expected ones: "unknown field `x`,
//     expected `a`", "... expected `a` or `b`", "... expected one of `a`,
//     `b`, `c`", and "... there are no fields" when nothing is expected (the
//     same for variants).

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The system's text of an errno value and the value itself.
std::string os_error_text(int code);

std::string duration_text(std::uint64_t secs, std::uint32_t nanos = 0);
// Negative durations show as zero.
std::string duration_text(std::chrono::nanoseconds duration);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when names is empty.
std::string expected_names(std::span<const std::string_view> names, std::string_view none);
std::string unknown_field_text(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> expected);

}  // namespace tavro
