#include "db/catalog/catalog.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/overloaded.h"
#include "db/catalog/backends.h"
#include "db/catalog/connection.h"
#include "db/catalog/migrations.h"
#include "platform/chrono/civil.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kBackendTarget = "tavro_db::catalog::backend";

BackendError driver_error(std::string library, std::string message) {
  return BackendError::Driver{std::make_shared<DriverError>(std::move(library), std::move(message))};
}

std::string library_of(SqlDialect d) { return d == SqlDialect::Sqlite ? "sqlite" : "libpq"; }

// Postgres type oids of the columns typed reads accept.
constexpr std::uint32_t kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
                        kTextOid = 25, kVarcharOid = 1043, kBpcharOid = 1042, kNameOid = 19,
                        kUnknownOid = 705;

}  // namespace

// ---------------------------------------------------------------------------
// Time.

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr std::uint64_t kMaxSecs = 9'000'000'000ULL;  // ~285 years, inside int64 ns
  if (secs >= kMaxSecs) return std::chrono::nanoseconds(static_cast<std::int64_t>(kMaxSecs) * 1'000'000'000LL);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

std::string Duration::display() const {
  if (nanos == 0) return fmt::format("{}s", secs);
  std::string frac = fmt::format("{:09d}", nanos);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", secs, frac);
}

Instant Instant::from_system(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t r = ns % 1'000'000'000;
  if (r < 0) { r += 1'000'000'000; s -= 1; }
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
Instant min_stamp_instant() { return Instant{-62167219200LL, 0}; }
Instant max_stamp_instant() { return Instant{253402300799LL, 999'999'999}; }

// ---------------------------------------------------------------------------
// Values.

CatalogValue CatalogValue::json(const nlohmann::json& j) { return {Json{j.dump()}}; }

std::string sqlite_timestamp_text(Instant t) {
  std::int64_t days = t.secs / 86400;
  std::int64_t rem = t.secs % 86400;
  if (rem < 0) { rem += 86400; days -= 1; }
  auto [y, m, d] = tavro::chrono::civil_from_days(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03d}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0) out += fmt::format(".{:06d}", t.nanos / 1'000);
    else out += fmt::format(".{:09d}", t.nanos);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rows.

BResult<const Cell*> CatalogRow::cell(std::string_view column, std::size_t* pos) const {
  for (std::size_t i = 0; i < set_->names.size(); ++i) {
    if (set_->names[i] == column) {
      if (pos) *pos = i;
      return &set_->rows[index_][i];
    }
  }
  return bfail(driver_error(library_of(set_->dialect),
                            fmt::format("no column found for name: {}", column)));
}

namespace {

BackendError mismatch(SqlDialect d, std::string_view column, std::string_view want,
                      std::string_view have) {
  return driver_error(library_of(d),
                      fmt::format("error occurred while decoding column \"{}\": mismatched types; "
                                  "value type `{}` is not compatible with SQL type `{}`",
                                  column, want, have));
}

std::string_view sqlite_kind_name(Cell::Kind k) {
  switch (k) {
    case Cell::Kind::Null: return "NULL";
    case Cell::Kind::Int: return "INTEGER";
    case Cell::Kind::Real: return "REAL";
    case Cell::Kind::Text: return "TEXT";
    case Cell::Kind::Blob: return "BLOB";
  }
  return "?";
}

std::string pg_type_name(std::uint32_t oid) {
  switch (oid) {
    case kBoolOid: return "BOOL";
    case kInt8Oid: return "INT8";
    case kInt2Oid: return "INT2";
    case kInt4Oid: return "INT4";
    case kTextOid: return "TEXT";
    case kVarcharOid: return "VARCHAR";
    default: return fmt::format("OID {}", oid);
  }
}

BackendError unexpected_null(SqlDialect d, std::string_view column) {
  return driver_error(library_of(d),
                      fmt::format("error occurred while decoding column \"{}\": unexpected null; "
                                  "try decoding as an `Option`",
                                  column));
}

template <typename T>
BResult<std::optional<T>> read_int(const RowSet& set, const Cell& c, std::size_t pos,
                                   std::string_view column, std::uint32_t want_oid,
                                   std::string_view want_name) {
  if (c.kind == Cell::Kind::Null) return std::optional<T>{};
  if (set.dialect == SqlDialect::Sqlite) {
    if (c.kind != Cell::Kind::Int)
      return bfail(mismatch(set.dialect, column, want_name, sqlite_kind_name(c.kind)));
    if constexpr (sizeof(T) == 4) {
      if (c.i < INT32_MIN || c.i > INT32_MAX)
        return bfail(driver_error("sqlite", fmt::format("error occurred while decoding column \"{}\": "
                                                        "value {} out of range for i32", column, c.i)));
    }
    return std::optional<T>{static_cast<T>(c.i)};
  }
  std::uint32_t oid = set.pg_types[pos];
  if (oid != want_oid) return bfail(mismatch(set.dialect, column, want_name, pg_type_name(oid)));
  T v{};
  auto [p, ec] = std::from_chars(c.s.data(), c.s.data() + c.s.size(), v);
  if (ec != std::errc() || p != c.s.data() + c.s.size())
    return bfail(driver_error("libpq", fmt::format("error occurred while decoding column \"{}\": "
                                                   "invalid integer", column)));
  return std::optional<T>{v};
}

}  // namespace

BResult<std::optional<std::int32_t>> CatalogRow::get_opt_i32(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  return read_int<std::int32_t>(*set_, **c, pos, column, kInt4Oid, "i32");
}

BResult<std::optional<std::int64_t>> CatalogRow::get_opt_i64(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  return read_int<std::int64_t>(*set_, **c, pos, column, kInt8Oid, "i64");
}

BResult<std::optional<std::string>> CatalogRow::get_opt_string(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  const Cell& v = **c;
  if (v.kind == Cell::Kind::Null) return std::optional<std::string>{};
  if (set_->dialect == SqlDialect::Sqlite) {
    if (v.kind != Cell::Kind::Text)
      return bfail(mismatch(set_->dialect, column, "String", sqlite_kind_name(v.kind)));
    return std::optional<std::string>{v.s};
  }
  std::uint32_t oid = set_->pg_types[pos];
  if (oid != kTextOid && oid != kVarcharOid && oid != kBpcharOid && oid != kNameOid &&
      oid != kUnknownOid)
    return bfail(mismatch(set_->dialect, column, "String", pg_type_name(oid)));
  return std::optional<std::string>{v.s};
}

BResult<std::int32_t> CatalogRow::get_i32(std::string_view column) const {
  auto v = get_opt_i32(column);
  if (!v) return bfail(std::move(v.error()));
  if (!*v) return bfail(unexpected_null(set_->dialect, column));
  return **v;
}

BResult<std::int64_t> CatalogRow::get_i64(std::string_view column) const {
  auto v = get_opt_i64(column);
  if (!v) return bfail(std::move(v.error()));
  if (!*v) return bfail(unexpected_null(set_->dialect, column));
  return **v;
}

BResult<std::string> CatalogRow::get_string(std::string_view column) const {
  auto v = get_opt_string(column);
  if (!v) return bfail(std::move(v.error()));
  if (!*v) return bfail(unexpected_null(set_->dialect, column));
  return std::move(**v);
}

BResult<bool> CatalogRow::get_bool(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  const Cell& v = **c;
  if (v.kind == Cell::Kind::Null) return bfail(unexpected_null(set_->dialect, column));
  if (set_->dialect == SqlDialect::Sqlite) {
    if (v.kind != Cell::Kind::Int)
      return bfail(mismatch(set_->dialect, column, "bool", sqlite_kind_name(v.kind)));
    return v.i != 0;
  }
  if (set_->pg_types[pos] != kBoolOid)
    return bfail(mismatch(set_->dialect, column, "bool", pg_type_name(set_->pg_types[pos])));
  return v.s == "t";
}

// ---------------------------------------------------------------------------
// Driver errors.

namespace {

// "sdchk__<table>__<column>" -> (table, column).
std::optional<std::pair<std::string, std::string>> stamp_guard_parts(std::string_view name) {
  constexpr std::string_view kPrefix = "sdchk__";
  if (name.size() < 7 || !name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  auto at = rest.find("__");
  if (at == std::string_view::npos || at == 0 || at + 2 >= rest.size()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, at)), std::string(rest.substr(at + 2))};
}

// "<table>.<column>: ..." -> (table, column).
std::optional<std::pair<std::string, std::string>> trigger_message_parts(std::string_view msg) {
  auto colon = msg.find(':');
  std::string_view head = colon == std::string_view::npos ? msg : msg.substr(0, colon);
  auto dot = head.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= head.size()) return std::nullopt;
  return std::pair{std::string(head.substr(0, dot)), std::string(head.substr(dot + 1))};
}

}  // namespace

BackendError CatalogError::from_driver(DriverFailure f) {
  using K = DriverFailure::Kind;
  if (f.kind == K::PoolTimedOut || f.kind == K::PoolClosed)
    return BackendError::Unavailable{f.message};
  if (f.kind == K::Database) {
    if (f.unique_violation)
      return BackendError::Constraint{f.table.value_or("<unknown>"), f.message};
    if (f.code == "40001") return BackendError::Retry{f.message};
    if (f.check_violation) {
      auto parts = f.constraint ? stamp_guard_parts(*f.constraint) : std::nullopt;
      std::string table = f.table ? *f.table : parts ? parts->first : "<unknown>";
      std::optional<std::string> column;
      if (parts) column = parts->second;
      return BackendError::DomainViolation{std::move(table), std::move(column), f.message};
    }
    if (f.code == "1811") {
      auto parts = trigger_message_parts(f.message);
      return BackendError::DomainViolation{
          parts ? parts->first : "<unknown>",
          parts ? std::optional<std::string>(parts->second) : std::nullopt, f.message};
    }
    if (f.code == "22007" || f.code == "22008")
      return BackendError::DomainViolation{"<unknown>", std::nullopt, f.message};
  }
  return BackendError::Driver{
      std::make_shared<DriverError>(std::move(f.library), std::move(f.message), std::move(f.code))};
}

DriverFailure pool_timed_out() {
  DriverFailure f;
  f.kind = DriverFailure::Kind::PoolTimedOut;
  f.message = "pool timed out while waiting for an open connection";
  return f;
}

DriverFailure pool_closed() {
  DriverFailure f;
  f.kind = DriverFailure::Kind::PoolClosed;
  f.message = "attempted to acquire a connection on a closed pool";
  return f;
}

// ---------------------------------------------------------------------------
// Pool.

Pool::Pool(PoolOptions options, Factory factory)
    : options_(std::move(options)), factory_(std::move(factory)) {}

Pool::~Pool() = default;

BResult<PooledConnection> Pool::acquire() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + options_.acquire_timeout;
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  auto leave = [&] {
    waiters_.remove(ticket);
    cv_.notify_all();
  };
  for (;;) {
    if (closed_) {
      leave();
      return bfail(CatalogError::from_driver(pool_closed()));
    }
    if (waiters_.front() == ticket) {
      // Hand out an idle connection that is still young, fresh and healthy.
      while (!idle_.empty()) {
        Idle it = std::move(idle_.back());
        idle_.pop_back();
        auto now = clock::now();
        bool expired = now - it.created >= options_.max_lifetime ||
                       now - it.idle_since >= options_.idle_timeout;
        if (!expired) {
          lock.unlock();
          bool ok = it.conn->ping();
          lock.lock();
          if (ok) {
            leave();
            if (clock::now() - start > options_.slow_acquire_warning)
              log::warn(kBackendTarget, "slow catalog connection acquire",
                        {{"elapsed_ms", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count())}});
            return PooledConnection(shared_from_this(), std::move(it.conn), it.created);
          }
        }
        --open_;
        lock.unlock();
        it.conn.reset();
        lock.lock();
      }
      if (open_ < options_.max_connections) {
        ++open_;
        leave();
        lock.unlock();
        auto conn = factory_(deadline);
        if (!conn) {
          std::lock_guard g(mu_);
          --open_;
          cv_.notify_all();
          return bfail(std::move(conn.error()));
        }
        return PooledConnection(shared_from_this(), std::move(*conn), clock::now());
      }
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && clock::now() >= deadline) {
      leave();
      return bfail(CatalogError::from_driver(pool_timed_out()));
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created) {
  std::unique_lock lock(mu_);
  if (closed_ || conn->broken()) {
    --open_;
    lock.unlock();
    conn.reset();
    cv_.notify_all();
    return;
  }
  idle_.push_back(Idle{std::move(conn), created, std::chrono::steady_clock::now()});
  lock.unlock();
  cv_.notify_all();
}

std::size_t Pool::open_count() const {
  std::lock_guard g(mu_);
  return open_;
}

bool Pool::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

void Pool::close_with_ceiling(std::string_view log_target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::deque<Idle> idle;
    {
      std::lock_guard g(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
    }
    idle.clear();
    cv_.notify_all();
    std::size_t remaining = open_count();
    if (remaining == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(log_target,
                fmt::format("catalog pool close timed out with connections still open; {}",
                            options_.close_tail),
                {{"remaining", static_cast<std::uint32_t>(remaining)}, {"ceiling_secs", std::uint64_t{30}}});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                                   std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), created_(o.created_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
  pool_.reset();
  conn_.reset();
}

// ---------------------------------------------------------------------------
// Transactions.

SqlDialect CatalogConn::dialect() const { return conn_->dialect(); }

BResult<std::uint64_t> CatalogConn::execute(std::string_view sql, const CatalogArgs& args) {
  return conn_->execute(sql, args);
}

BResult<RowSet> CatalogConn::query(std::string_view sql, const CatalogArgs& args) {
  return conn_->query(sql, args);
}

void CatalogTransaction::roll_back_if_open() {
  if (open_ && conn_) {
    open_ = false;
    if (!conn_->exec_simple("ROLLBACK")) conn_->mark_broken();
  }
}

CatalogTransaction::~CatalogTransaction() { roll_back_if_open(); }

CatalogTransaction& CatalogTransaction::operator=(CatalogTransaction&& o) noexcept {
  if (this != &o) {
    roll_back_if_open();
    conn_ = std::move(o.conn_);
    open_ = std::exchange(o.open_, false);
  }
  return *this;
}

BResult<void> CatalogTransaction::commit() && {
  open_ = false;
  auto r = conn_->exec_simple("COMMIT");
  if (!r) {
    // A failed COMMIT may leave the transaction open (SQLite busy): roll it
    // back before the connection goes back, or drop the connection.
    if (!conn_->exec_simple("ROLLBACK")) conn_->mark_broken();
  }
  conn_ = PooledConnection();
  return r;
}

BResult<void> CatalogTransaction::rollback() && {
  open_ = false;
  auto r = conn_->exec_simple("ROLLBACK");
  if (!r) conn_->mark_broken();
  conn_ = PooledConnection();
  return r;
}

void log_rollback_failure(const BackendError& rollback, const BackendError& cause) {
  log::warn(kBackendTarget, "rolling back a failed catalog transaction failed",
            {{"error", rollback.display()}, {"cause", cause.display()}});
}

struct SpanHolder {
  log::Span span{"catalog.transaction"};
};

Catalog::TransactionSpan::TransactionSpan() {
  if (log::enabled(log::Level::Debug)) span_ = std::make_unique<SpanHolder>();
}
Catalog::TransactionSpan::~TransactionSpan() = default;

std::chrono::milliseconds Catalog::retry_pause_cap(std::uint32_t attempt) {
  return std::chrono::milliseconds(5LL << std::min<std::uint32_t>(attempt, 6));
}

std::chrono::milliseconds Catalog::retry_pause(std::uint32_t attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(0, retry_pause_cap(attempt).count());
  std::chrono::milliseconds pause(dist(rng));
  std::this_thread::sleep_for(pause);
  return pause;
}

// ---------------------------------------------------------------------------
// The handle.

SqlDialect Catalog::dialect() const {
  return std::holds_alternative<std::shared_ptr<SqliteCatalog>>(backend_) ? SqlDialect::Sqlite
                                                                          : SqlDialect::Postgres;
}

BResult<CatalogTransaction> Catalog::begin(bool read_only, CatalogIsolation isolation) const {
  return std::visit(overloaded{
                        [&](const std::shared_ptr<SqliteCatalog>& s) { return s->begin(read_only); },
                        [&](const std::shared_ptr<PostgresCatalog>& p) {
                          return p->begin(read_only, isolation);
                        },
                    },
                    backend_);
}

BResult<void> Catalog::health() const {
  return std::visit([](const auto& b) { return b->health(); }, backend_);
}

BResult<void> Catalog::migrate() const {
  const bool postgres = dialect() == SqlDialect::Postgres;
  return boxed_transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return run_migrations(conn, postgres);
  });
}

void Catalog::close() const {
  std::visit([](const auto& b) { b->close(); }, backend_);
}

std::size_t Catalog::open_connections() const {
  return std::visit([](const auto& b) { return b->pool().open_count(); }, backend_);
}

BResult<RowSet> Catalog::query_on_pool(std::string_view sql, const CatalogArgs& args) const {
  auto conn = std::visit([](const auto& b) { return b->pool().acquire(); }, backend_);
  if (!conn) return bfail(std::move(conn.error()));
  return (*conn)->query(sql, args);
}

// ---------------------------------------------------------------------------
// Tenancy.

BResult<void> ensure_tenant_matches(const std::optional<TenantId>& expected,
                                    const std::optional<TenantId>& got, std::string_view table) {
  if (expected == got) return {};
  return bfail(BackendError::TenantMismatch{std::string(table), expected, got});
}

}  // namespace tavro::catalog
