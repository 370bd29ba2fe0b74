#pragma once

// The catalog database: the handle over the SQLite or Postgres backend, the
// transaction in which every repository operation runs, statement arguments,
// buffered rows and the conversion of driver errors.
//
// All operations are blocking; callers run them on worker threads. Every
// handle is safe to share between threads; a transaction belongs to the
// thread that runs it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/tavro_error.h"
#include "base/uuid_text.h"
#include "db/config/environment.h"

namespace tavro::config {
struct TavroConfig;
}

namespace tavro::catalog {

template <typename T>
using BResult = std::expected<T, BackendError>;

inline std::unexpected<BackendError> bfail(BackendError e) { return std::unexpected(std::move(e)); }

enum class SqlDialect : std::uint8_t { Sqlite, Postgres };
enum class CatalogIsolation : std::uint8_t { ReadCommitted, RepeatableRead, Serializable };

// ---------------------------------------------------------------------------
// Time: catalog instants and durations. An instant is UTC seconds since the
// epoch plus nanoseconds; a duration is unsigned whole seconds plus
// nanoseconds, so the full configured range of lease settings fits.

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

// ---------------------------------------------------------------------------
// Statement arguments.

enum class CatalogNullKind : std::uint8_t { Bool, Int, Float, Text, Bytes };

struct CatalogValue {
  struct Null { CatalogNullKind kind; };
  struct Bytes { std::string data; };
  struct Uuid { std::array<std::uint8_t, 16> bytes; };
  struct Json { std::string compact; };  // already serialised, no blanks between tokens
  struct Timestamp { Instant at; };
  using Payload = std::variant<Null, bool, std::int64_t, double, std::string, Bytes, Uuid, Json,
                               Timestamp>;
  Payload payload;

  static CatalogValue null(CatalogNullKind k) { return {Null{k}}; }
  static CatalogValue boolean(bool b) { return {b}; }
  static CatalogValue integer(std::int64_t i) { return {i}; }
  static CatalogValue real(double d) { return {d}; }
  static CatalogValue text(std::string s) { return {std::move(s)}; }
  static CatalogValue opt_text(const std::optional<std::string>& s) {
    return s ? text(*s) : null(CatalogNullKind::Text);
  }
  static CatalogValue bytes(std::string b) { return {Bytes{std::move(b)}}; }
  static CatalogValue uuid(std::array<std::uint8_t, 16> b) { return {Uuid{b}}; }
  static CatalogValue json(const nlohmann::json& j);
  static CatalogValue timestamp(Instant t) { return {Timestamp{t}}; }
};

// The ordered arguments of one statement: the k-th value fills $k.
class CatalogArgs {
 public:
  void push(CatalogValue v) { values_.push_back(std::move(v)); }
  std::size_t len() const { return values_.size(); }
  const std::vector<CatalogValue>& values() const { return values_; }

 private:
  std::vector<CatalogValue> values_;
};

// "%F %T%.f": the fraction only when not zero, with 3, 6 or 9 digits.
std::string sqlite_timestamp_text(Instant t);

// ---------------------------------------------------------------------------
// Buffered rows.

// One cell of a buffered result. SQLite cells keep their storage class;
// Postgres cells are the server's text form, typed by the column's type oid.
struct Cell {
  enum class Kind : std::uint8_t { Null, Int, Real, Text, Blob } kind = Kind::Null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
};

struct RowSet {
  SqlDialect dialect = SqlDialect::Sqlite;
  std::vector<std::string> names;
  std::vector<std::uint32_t> pg_types;  // Postgres only
  std::vector<std::vector<Cell>> rows;
};

// A view of one buffered row with typed reads by column name. Failures are
// Driver errors (a missing column, an incompatible type, NULL where a value
// is required).
class CatalogRow {
 public:
  CatalogRow(const RowSet& set, std::size_t index) : set_(&set), index_(index) {}
  SqlDialect dialect() const { return set_->dialect; }

  [[nodiscard]] BResult<std::int32_t> get_i32(std::string_view column) const;
  BResult<std::int64_t> get_i64(std::string_view column) const;
  [[nodiscard]] BResult<bool> get_bool(std::string_view column) const;
  BResult<std::string> get_string(std::string_view column) const;
  [[nodiscard]] BResult<std::optional<std::int32_t>> get_opt_i32(std::string_view column) const;
  BResult<std::optional<std::int64_t>> get_opt_i64(std::string_view column) const;
  [[nodiscard]] BResult<std::optional<std::string>> get_opt_string(std::string_view column) const;

 private:
  [[nodiscard]] BResult<const Cell*> cell(std::string_view column, std::size_t* pos) const;
  const RowSet* set_;
  std::size_t index_;
};

// ---------------------------------------------------------------------------
// Driver errors.

// What a driver reports, before conversion.
struct DriverFailure {
  enum class Kind : std::uint8_t {
    PoolTimedOut,  // "pool timed out while waiting for an open connection"
    PoolClosed,    // "attempted to acquire a connection on a closed pool"
    Database,      // the database refused the statement
    Other,         // connection, protocol, decoding, encoding ...
  } kind = Kind::Other;
  std::string library;  // "sqlite" or "libpq"
  std::string code;     // SQLite extended code in decimal, or Postgres SQLSTATE
  std::string message;
  std::optional<std::string> table;
  std::optional<std::string> constraint;
  bool unique_violation = false;
  bool check_violation = false;
};

struct CatalogError {
  // Never fails; keeps everything it does not recognise as a Driver error.
  static BackendError from_driver(DriverFailure failure);
};

// ---------------------------------------------------------------------------
// Connections and transactions.

class Connection;
class Pool;

// The handle a transaction step runs its statements through. It gives no
// access to commit or rollback.
class CatalogConn {
 public:
  explicit CatalogConn(Connection& conn) : conn_(&conn) {}
  SqlDialect dialect() const;

  [[nodiscard]] BResult<std::uint64_t> execute(std::string_view sql, const CatalogArgs& args = {});
  BResult<RowSet> query(std::string_view sql, const CatalogArgs& args = {});

  // Every row decoded with R::decode(const CatalogRow&) -> BResult<R>.
  template <typename R>
  [[nodiscard]] BResult<std::vector<R>> fetch_all(std::string_view sql, const CatalogArgs& args = {}) {
    auto set = query(sql, args);
    if (!set) return bfail(std::move(set.error()));
    return decode_all<R>(*set);
  }

  // The last decoded row, or none; every row is decoded.
  template <typename R>
  [[nodiscard]] BResult<std::optional<R>> fetch_optional(std::string_view sql, const CatalogArgs& args = {}) {
    auto all = fetch_all<R>(sql, args);
    if (!all) return bfail(std::move(all.error()));
    if (all->empty()) return std::optional<R>{};
    return std::optional<R>{std::move(all->back())};
  }

  template <typename R>
  [[nodiscard]] static BResult<std::vector<R>> decode_all(const RowSet& set) {
    std::vector<R> out;
    out.reserve(set.rows.size());
    for (std::size_t i = 0; i < set.rows.size(); ++i) {
      auto r = R::decode(CatalogRow(set, i));
      if (!r) return bfail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }

 private:
  Connection* conn_;
};

// A connection taken from a pool; returned when destroyed.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created);
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  void give_back();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

// One open transaction on one pooled connection. Commit and rollback consume
// it; dropped while open, it is rolled back before the connection is reused.
class CatalogTransaction {
 public:
  explicit CatalogTransaction(PooledConnection conn) : conn_(std::move(conn)) {}
  CatalogTransaction(CatalogTransaction&& o) noexcept
      : conn_(std::move(o.conn_)), open_(std::exchange(o.open_, false)) {}
  // The transaction replaced is rolled back first, as if it were dropped.
  CatalogTransaction& operator=(CatalogTransaction&& o) noexcept;
  ~CatalogTransaction();

  CatalogConn connection() { return CatalogConn(*conn_); }
  [[nodiscard]] BResult<void> commit() &&;
  BResult<void> rollback() &&;

 private:
  void roll_back_if_open();
  PooledConnection conn_;
  bool open_ = true;
};

class SqliteCatalog;
class PostgresCatalog;

void log_rollback_failure(const BackendError& rollback, const BackendError& cause);

using config::EnvLookup;
using config::env_from_map;
using config::process_env;

struct SqliteOpenOptions {
  std::optional<std::string> path;  // the configured [catalog.sqlite] path
  std::string artifact_dir;         // catalog.db goes here when path is unset
  EnvLookup env;                    // for TAVRO_SQLITE_VFS; the process's when empty
};

struct PostgresOpenOptions {
  std::string url;  // connection URL or canonical connection string; never logged
  std::uint32_t pool_size = 8;
  std::optional<std::uint32_t> max_lifetime_secs;
};

// The catalog handle. Copies share one backend; the backend lives until the
// last copy is gone.
class Catalog {
 public:
  using Backend = std::variant<std::shared_ptr<SqliteCatalog>, std::shared_ptr<PostgresCatalog>>;

  [[nodiscard]] static Result<Catalog> open_sqlite(const SqliteOpenOptions& options);
  static Result<Catalog> open_postgres(const PostgresOpenOptions& options);

  SqlDialect dialect() const;
  [[nodiscard]] BResult<CatalogTransaction> begin(bool read_only, CatalogIsolation isolation) const;
  BResult<void> health() const;
  [[nodiscard]] BResult<void> migrate() const;
  // Never fails; closes the shared backend for every copy.
  void close() const;

  // One statement on a pooled connection, outside any transaction.
  template <typename R>
  [[nodiscard]] BResult<std::vector<R>> fetch_all_on_pool(std::string_view sql, const CatalogArgs& args = {}) const {
    auto set = query_on_pool(sql, args);
    if (!set) return bfail(std::move(set.error()));
    return CatalogConn::decode_all<R>(*set);
  }
  [[nodiscard]] BResult<RowSet> query_on_pool(std::string_view sql, const CatalogArgs& args) const;

  // The plain form: begin, step, commit; roll back and return the step's own
  // error when it fails. Step: (CatalogConn&) -> BResult<T>.
  template <typename F>
  auto transaction(bool read_only, CatalogIsolation isolation, F&& step) const
      -> decltype(step(std::declval<CatalogConn&>())) {
    using R = decltype(step(std::declval<CatalogConn&>()));
    TransactionSpan span;
    auto tx = begin(read_only, isolation);
    if (!tx) return R(std::unexpect, std::move(tx.error()));
    return run_step<R>(std::move(*tx), step);
  }

  // The retrying form: up to 8 attempts while the database reports a
  // serialization failure, with a randomised growing pause between them.
  template <typename F>
  auto transaction_with_retry(bool read_only, CatalogIsolation isolation, F&& step) const
      -> decltype(step(std::declval<CatalogConn&>())) {
    for (std::uint32_t attempt = 1;; ++attempt) {
      auto r = transaction(read_only, isolation, step);
      if (r || !r.error().template is<BackendError::Retry>() || attempt > 7) return r;
      retry_pause(attempt);
    }
  }

  // The migration form: like the plain form, without a span.
  template <typename F>
  auto boxed_transaction(bool read_only, CatalogIsolation isolation, F&& step) const
      -> decltype(step(std::declval<CatalogConn&>())) {
    using R = decltype(step(std::declval<CatalogConn&>()));
    auto tx = begin(read_only, isolation);
    if (!tx) return R(std::unexpect, std::move(tx.error()));
    return run_step<R>(std::move(*tx), step);
  }

  const Backend& backend() const { return backend_; }
  // Connections the backend's pool counts open (tests and diagnostics).
  std::size_t open_connections() const;

  // Sleeps for the drawn pause after the given failed attempt; returns it.
  static std::chrono::milliseconds retry_pause(std::uint32_t attempt);
  // The cap of the pause drawn after the given failed attempt.
  static std::chrono::milliseconds retry_pause_cap(std::uint32_t attempt);

 private:
  explicit Catalog(Backend b) : backend_(std::move(b)) {}

  // The "catalog.transaction" span at DEBUG; costs a level check otherwise.
  class TransactionSpan {
   public:
    TransactionSpan();
    ~TransactionSpan();
   private:
    std::unique_ptr<struct SpanHolder> span_;
  };

  template <typename R, typename F>
  static R run_step(CatalogTransaction tx, F& step) {
    CatalogConn conn = tx.connection();
    R result = step(conn);
    if (result) {
      auto c = std::move(tx).commit();
      if (!c) return R(std::unexpect, std::move(c.error()));
      return result;
    }
    auto rb = std::move(tx).rollback();
    if (!rb) log_rollback_failure(rb.error(), result.error());
    return result;
  }

  Backend backend_;
};

// The open-file registry of SQLite catalogs in this process.
class CatalogFileGuard {
 public:
  explicit CatalogFileGuard(std::string path) : path_(std::move(path)) {}
  ~CatalogFileGuard() { release(); }
  CatalogFileGuard(const CatalogFileGuard&) = delete;
  CatalogFileGuard& operator=(const CatalogFileGuard&) = delete;
  // True when this call ended the last registration of the file.
  bool release();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> released_{false};
};
std::unique_ptr<CatalogFileGuard> register_catalog_file(const std::string& canonical_path);
// How many pools of this process are registered on the file (0 when none).
std::size_t registered_catalog_files(const std::string& canonical_path);

// The VFS for the SQLite catalog from TAVRO_SQLITE_VFS; none means SQLite's
// platform default. Logs the diagnostic warnings.
std::optional<std::string> choose_sqlite_vfs(const EnvLookup& env);

// Opens the catalog of the configuration: the SQLite file ("catalog.db" under
// artifact_dir unless [catalog.sqlite] path names one) or the Postgres pool.
// env serves TAVRO_SQLITE_VFS; the process environment when empty.
[[nodiscard]] Result<Catalog> open_catalog(const config::TavroConfig& config, const EnvLookup& env = {});

// Result -> TavroError of kind BackendDriver.
template <typename T>
[[nodiscard]] Result<T> to_tavro(BResult<T> r) {
  if (r) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
  return fail(TavroError::backend(std::move(r.error())));
}

// Tenant guard of catalog writes.
[[nodiscard]] BResult<void> ensure_tenant_matches(const std::optional<TenantId>& expected,
                                    const std::optional<TenantId>& got, std::string_view table);

}  // namespace tavro::catalog
