#include "db/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "db/config/tree.h"

// The engine's memory limit: its written forms and what it resolves to on
// this machine (physical memory, lowered by a cgroup limit).

namespace tavro::config {

using detail::parse_digits;
using detail::trim_whitespace;

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t bytes;
};
constexpr Unit kUnits[] = {{"GB", 1ull << 30}, {"MB", 1ull << 20}, {"KB", 1ull << 10}};

}  // namespace

std::expected<MemoryLimit, std::string> MemoryLimit::parse(std::string_view text) {
  auto refuse = [&] { return std::unexpected(std::string(text)); };
  std::string_view t = trim_whitespace(text);
  if (t.empty()) return refuse();
  if (t.back() == '%') {
    auto n = parse_digits(t.substr(0, t.size() - 1));
    if (!n || *n < 1 || *n > 100) return refuse();
    return percent(static_cast<std::uint8_t>(*n));
  }
  std::uint64_t mult = 1;
  std::string_view number = t;
  if (t.size() >= 2) {
    for (const auto& u : kUnits) {
      if (t.substr(t.size() - 2) == u.name) {
        mult = u.bytes;
        number = t.substr(0, t.size() - 2);
        break;
      }
    }
  }
  auto n = parse_digits(number);
  if (!n) return refuse();
  if (*n != 0 && *n > UINT64_MAX / mult) return refuse();
  std::uint64_t b = *n * mult;
  if (b == 0) return refuse();
  return bytes(b);
}

std::string MemoryLimit::display() const {
  if (form_ == Form::Percent) return fmt::format("{}%", value_);
  for (const auto& u : kUnits)
    if (value_ % u.bytes == 0) return fmt::format("{}{}", value_ / u.bytes, u.name);
  return fmt::format("{}", value_);
}

namespace {

std::optional<std::uint64_t> parse_cgroup_number(const std::string& text) {
  return parse_digits(trim_whitespace(text));
}

}  // namespace

Result<std::uint64_t> total_memory_bytes(const MemoryInfoPaths& paths) {
  auto meminfo = detail::read_file(paths.meminfo);
  if (!meminfo)
    return fail(TavroError::config(fmt::format(
        "[engine] memory_limit: could not read /proc/meminfo to resolve a percentage: {}",
        std::strerror(meminfo.error()))));
  const auto no_line = [] {
    return fail(TavroError::config(
        "[engine] memory_limit: /proc/meminfo carries no parseable 'MemTotal' line"));
  };
  std::optional<std::uint64_t> host;
  std::istringstream lines(*meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view rest = trim_whitespace(std::string_view(line).substr(9));
    if (!rest.ends_with("kB")) return no_line();
    auto kib = parse_digits(trim_whitespace(rest.substr(0, rest.size() - 2)));
    if (!kib) return no_line();
    host = *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
    break;
  }
  if (!host) return no_line();
  if (auto v2 = detail::read_file(paths.cgroup_v2_max)) {
    if (trim_whitespace(*v2) == "max") return *host;
    if (auto n = parse_cgroup_number(*v2)) return std::min(*n, *host);
    return *host;
  }
  if (auto v1 = detail::read_file(paths.cgroup_v1_limit)) {
    if (auto n = parse_cgroup_number(*v1)) return std::min(*n, *host);
  }
  return *host;
}

Result<std::uint64_t> resolve_memory_limit(const MemoryLimit& limit, const MemoryInfoPaths& paths) {
  std::uint64_t bytes = limit.value();
  if (limit.form() == MemoryLimit::Form::Percent) {
    auto total = total_memory_bytes(paths);
    if (!total) return total;
    unsigned __int128 product = static_cast<unsigned __int128>(limit.value()) * *total / 100;
    bytes = static_cast<std::uint64_t>(product);
  }
  if (bytes < kEngineMemoryFloorBytes)
    return fail(TavroError::config(fmt::format(
        "[engine] memory_limit = \"{}\" resolves to {} byte(s), below the {} MiB floor (a smaller "
        "pool would "
        "refuse the query engine's own long-lived reservations before it ever bounds a query)",
        limit.display(), bytes, kEngineMemoryFloorBytes / (1024 * 1024))));
  return bytes;
}

}  // namespace tavro::config
