#include "db/store/write/version_stamps.h"

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "db/store/manifest/materialization_manifest.h"

namespace tavro::store {

std::string new_version_identity(std::string_view table, std::int64_t version) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}@v{}:{:016x}", table, version, rng());
}

std::string version_produced_at() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace tavro::store
