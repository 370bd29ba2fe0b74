#include "db/catalog/backend/catalog_time.h"

#include <climits>

#include <fmt/format.h>

#include "base/display_forms.h"

namespace tavro::catalog {

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr std::uint64_t kMaxSecs = 9'000'000'000ULL;  // ~285 years, inside int64 ns
  if (secs >= kMaxSecs)
    return std::chrono::nanoseconds(static_cast<std::int64_t>(kMaxSecs) * 1'000'000'000LL);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

std::string Duration::display() const {
  return duration_text(secs, nanos);
}

Instant Instant::from_system(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  if (r < 0) {
    r += 1'000'000'000;
    s -= 1;
  }
  return Instant{s, static_cast<std::uint32_t>(r)};
}

std::optional<Instant> Instant::checked_add(Duration d) const {
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::int64_t s;
  if (__builtin_add_overflow(secs, static_cast<std::int64_t>(d.secs), &s)) return std::nullopt;
  std::uint32_t n = nanos + d.nanos;
  if (n >= 1'000'000'000) {
    n -= 1'000'000'000;
    if (__builtin_add_overflow(s, std::int64_t{1}, &s)) return std::nullopt;
  }
  return Instant{s, n};
}

std::optional<Instant> Instant::checked_sub(Duration d) const {
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::int64_t s;
  if (__builtin_sub_overflow(secs, static_cast<std::int64_t>(d.secs), &s)) return std::nullopt;
  std::int64_t n = static_cast<std::int64_t>(nanos) - d.nanos;
  if (n < 0) {
    n += 1'000'000'000;
    if (__builtin_sub_overflow(s, std::int64_t{1}, &s)) return std::nullopt;
  }
  return Instant{s, static_cast<std::uint32_t>(n)};
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999999Z.
Instant min_stamp_instant() {
  return Instant{-62167219200LL, 0};
}
Instant max_stamp_instant() {
  return Instant{253402300799LL, 999'999'999};
}

}  // namespace tavro::catalog
