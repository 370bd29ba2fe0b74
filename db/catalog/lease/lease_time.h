#pragma once

// Lease time rules: the catalog timestamp form, the SQL of lease times and
// ages on both dialects, and the lease timing of [lease].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/catalog_time.h"
#include "db/catalog/backend/dialect.h"

namespace tavro::config {
struct LeaseConfig;
}

namespace tavro::catalog {

// The system's real-time clock.
Instant utc_now();
// "%Y-%m-%dT%H:%M:%S%.6fZ", microseconds truncated; instants outside years
// 0000-9999 are clamped to the first or last stamp.
std::string format_catalog_timestamp(Instant t);
// Reads "%Y-%m-%dT%H:%M:%S%.fZ" (fraction optional, any digits, first nine kept).
std::optional<Instant> parse_catalog_timestamp(std::string_view text);
// format_catalog_timestamp(utc_now()).
std::string now_stamp();

// The Postgres rendering of an instant expression as a catalog stamp.
std::string pg_stamp_expr(std::string_view inner);
// The stamp of the database clock on Postgres ("now()", the start of the
// transaction); liveness stamps are written with it so that writers and
// readers on different hosts compare one clock.
std::string pg_now_stamp();

enum class AgeColumn : std::uint8_t { LastSeenAt, UpdatedAt, CreatedAt };
std::string_view age_column_name(AgeColumn c);

// Now plus the duration, as a stamp. The arithmetic is checked: a duration
// that would carry the instant past the last stamp gives the last stamp.
std::string lease_expiry_value(SqlDialect dialect, Duration duration, CatalogArgs& args);
// column < now minus age (strict); an age reaching before the first stamp
// gives the first stamp, which no stamp is older than.
std::string older_than_predicate(AgeColumn column, std::optional<std::string_view> alias,
                                 SqlDialect dialect, Duration age, CatalogArgs& args);
// (column IS NULL OR column < now).
std::string lease_free_predicate(std::string_view column, SqlDialect dialect, CatalogArgs& args);

bool is_recent_stamp(std::string_view stamp, Duration window, Instant now);

struct LeaseRemaining {
  enum class Kind : std::uint8_t { NoLease, Unreadable, Remaining } kind;
  Duration remaining;
};
LeaseRemaining lease_remaining(const std::optional<std::string>& stamp, Instant now);

Duration double_span(Duration d);
Duration triple_span(Duration d);

// The lease timing of [lease]: the lease duration and the heartbeat interval.
struct LeaseTiming {
  Duration duration = Duration::seconds(30);
  Duration heartbeat = Duration::seconds(10);
};

// The validated [lease] section as lease timing; its Config error otherwise.
[[nodiscard]] Result<LeaseTiming> lease_timing_from_config(const config::LeaseConfig& lease);

}  // namespace tavro::catalog
