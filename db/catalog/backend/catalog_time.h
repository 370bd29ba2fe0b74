#pragma once

// Catalog instants and durations. An instant is UTC seconds since the epoch
// plus nanoseconds; a duration is unsigned whole seconds plus nanoseconds, so
// the full configured range of lease settings fits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavro::catalog {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration seconds(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration max() { return Duration{UINT64_MAX, 999'999'999}; }
  // Saturating conversion for waits.
  std::chrono::nanoseconds to_chrono() const;
  double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
  // "30s" for whole seconds, else seconds with their fraction ("1.5s").
  std::string display() const;
  auto operator<=>(const Duration&) const = default;
};

struct Instant {
  std::int64_t secs = 0;    // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // below 1e9

  static Instant from_system(std::chrono::system_clock::time_point tp);
  // Checked arithmetic: nullopt when the result leaves the int64 seconds range.
  std::optional<Instant> checked_add(Duration d) const;
  std::optional<Instant> checked_sub(Duration d) const;
  auto operator<=>(const Instant&) const = default;
};

// The first and last instants a catalog timestamp can name (years 0000-9999).
Instant min_stamp_instant();
Instant max_stamp_instant();

}  // namespace tavro::catalog
