#include "db/catalog/lease/lease_time.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "platform/chrono/civil.h"

namespace tavro::catalog {
namespace {

Instant clamp_to_stamps(Instant t) {
  if (t < min_stamp_instant()) return min_stamp_instant();
  if (t > max_stamp_instant()) return max_stamp_instant();
  return t;
}

// The float seconds bound on Postgres for a span measured from now: never
// past what the stamp form (and the server's interval arithmetic) holds.
double pg_span_secs(Duration d, bool forward) {
  Instant now = utc_now();
  Instant edge = forward ? max_stamp_instant() : min_stamp_instant();
  // Keep a day of slack for the difference between this clock and the server's.
  double room = forward ? static_cast<double>(edge.secs - now.secs) - 86400.0
                        : static_cast<double>(now.secs - edge.secs) - 86400.0;
  double secs = d.as_secs_f64();
  return secs < room ? secs : room;
}

}  // namespace

Instant utc_now() {
  return Instant::from_system(std::chrono::system_clock::now());
}

std::string format_catalog_timestamp(Instant t) {
  t = clamp_to_stamps(t);
  std::int64_t days = t.secs / 86400;
  std::int64_t rem = t.secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  auto [y, m, d] = tavro::chrono::civil_from_days(days);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60, t.nanos / 1000);
}

std::optional<Instant> parse_catalog_timestamp(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, mi, sec;
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at, n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (at == start) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (M < 1 || M > 12 || D < 1 || static_cast<unsigned>(D) > kDays[M - 1] || h > 23 || mi > 59 ||
      sec > 60)
    return std::nullopt;
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (M == 2 && D == 29 && !leap) return std::nullopt;
  std::int64_t days = tavro::chrono::days_from_civil(Y, M, D);
  return Instant{days * 86400 + h * 3600 + mi * 60 + sec, nanos};
}

std::string now_stamp() {
  return format_catalog_timestamp(utc_now());
}

std::string pg_stamp_expr(std::string_view inner) {
  return fmt::format("to_char(({}) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')",
                     inner);
}

std::string pg_now_stamp() {
  return pg_stamp_expr("now()");
}

std::string_view age_column_name(AgeColumn c) {
  switch (c) {
    case AgeColumn::LastSeenAt: return "last_seen_at";
    case AgeColumn::UpdatedAt: return "updated_at";
    case AgeColumn::CreatedAt: return "created_at";
  }
  return "";
}

std::string lease_expiry_value(SqlDialect dialect, Duration duration, CatalogArgs& args) {
  if (dialect == SqlDialect::Postgres) {
    args.push(CatalogValue::real(pg_span_secs(duration, true)));
    return pg_stamp_expr(fmt::format("now() + make_interval(secs => ${})", args.len()));
  }
  auto at = utc_now().checked_add(duration);
  args.push(CatalogValue::text(format_catalog_timestamp(at ? *at : max_stamp_instant())));
  return fmt::format("${}", args.len());
}

std::string older_than_predicate(AgeColumn column, std::optional<std::string_view> alias,
                                 SqlDialect dialect, Duration age, CatalogArgs& args) {
  std::string col = alias ? fmt::format("{}.{}", *alias, age_column_name(column))
                          : std::string(age_column_name(column));
  if (dialect == SqlDialect::Postgres) {
    args.push(CatalogValue::real(pg_span_secs(age, false)));
    return fmt::format(
        "{} < {}", col,
        pg_stamp_expr(fmt::format("now() - make_interval(secs => ${})", args.len())));
  }
  auto at = utc_now().checked_sub(age);
  args.push(CatalogValue::text(format_catalog_timestamp(at ? *at : min_stamp_instant())));
  return fmt::format("{} < ${}", col, args.len());
}

std::string lease_free_predicate(std::string_view column, SqlDialect dialect, CatalogArgs& args) {
  if (dialect == SqlDialect::Postgres)
    return fmt::format("({0} IS NULL OR {0}::timestamptz < now())", column);
  args.push(CatalogValue::text(now_stamp()));
  return fmt::format("({0} IS NULL OR {0} < ${1})", column, args.len());
}

bool is_recent_stamp(std::string_view stamp, Duration window, Instant now) {
  auto t = parse_catalog_timestamp(stamp);
  if (!t) return false;
  auto cutoff = now.checked_sub(window);
  if (!cutoff) return true;
  return *t >= *cutoff;
}

LeaseRemaining lease_remaining(const std::optional<std::string>& stamp, Instant now) {
  if (!stamp) return {LeaseRemaining::Kind::NoLease, {}};
  auto t = parse_catalog_timestamp(*stamp);
  if (!t) return {LeaseRemaining::Kind::Unreadable, {}};
  if (*t < now) return {LeaseRemaining::Kind::NoLease, {}};
  std::int64_t s = t->secs - now.secs;
  std::int64_t n = static_cast<std::int64_t>(t->nanos) - now.nanos;
  if (n < 0) {
    n += 1'000'000'000;
    s -= 1;
  }
  return {LeaseRemaining::Kind::Remaining,
          Duration{static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(n)}};
}

namespace {
Duration times(Duration d, std::uint64_t k) {
  unsigned __int128 ns = (static_cast<unsigned __int128>(d.secs) * 1'000'000'000 + d.nanos) * k;
  unsigned __int128 secs = ns / 1'000'000'000;
  if (secs > UINT64_MAX) return Duration::max();
  return Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}
}  // namespace

Duration double_span(Duration d) {
  return times(d, 2);
}
Duration triple_span(Duration d) {
  return times(d, 3);
}

}  // namespace tavro::catalog
