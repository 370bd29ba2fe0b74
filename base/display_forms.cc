#include "base/display_forms.h"

#include <system_error>

#include <fmt/format.h>

namespace tavro {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::error_code(code, std::generic_category()).message(),
                     code);
}

std::string duration_text(std::uint64_t secs, std::uint32_t nanos) {
  if (nanos == 0) return fmt::format("{}s", secs);
  std::string frac = fmt::format("{:09d}", nanos);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", secs, frac);
}

std::string duration_text(std::chrono::nanoseconds duration) {
  auto ns = duration.count();
  if (ns <= 0) return duration_text(0);
  return duration_text(static_cast<std::uint64_t>(ns / 1'000'000'000),
                       static_cast<std::uint32_t>(ns % 1'000'000'000));
}

std::string expected_names(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return list;
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, {}", name,
                     expected.empty() ? std::string("there are no fields")
                                      : "expected " + expected_names(expected, ""));
}

std::string unknown_variant_text(std::string_view name,
                                 std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, {}", name,
                     expected.empty() ? std::string("there are no variants")
                                      : "expected " + expected_names(expected, ""));
}

}  // namespace tavro
