#pragma once

// The catalog handle over the SQLite or Postgres backend, and the ways a
// step runs inside a transaction on it. All operations are blocking; callers
// run them on worker threads. Every handle is safe to share between threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/dialect.h"
#include "db/catalog/backend/rows.h"
#include "db/catalog/backend/transaction.h"
#include "db/config/environment.h"

namespace tavro::catalog {

class SqliteCatalog;
class PostgresCatalog;

using config::env_from_map;
using config::EnvLookup;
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
  [[nodiscard]] static Result<Catalog> open_postgres(const PostgresOpenOptions& options);

  SqlDialect dialect() const;
  [[nodiscard]] BResult<CatalogTransaction> begin(bool read_only, CatalogIsolation isolation) const;
  [[nodiscard]] BResult<void> health() const;
  [[nodiscard]] BResult<void> migrate() const;
  // Never fails; closes the shared backend for every copy.
  void close() const;

  // One statement on a pooled connection, outside any transaction.
  template <typename R>
  [[nodiscard]] BResult<std::vector<R>> fetch_all_on_pool(std::string_view sql,
                                                          const CatalogArgs& args = {}) const {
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

  // The retrying form: always read-write and Serializable, so that the
  // database rather than the step detects a conflicting writer; up to 8
  // attempts while it reports a serialization failure, with a randomised
  // growing pause between them. The step is called once per attempt and must
  // build everything it writes afresh each time.
  template <typename F>
  auto transaction_with_retry(F&& step) const -> decltype(step(std::declval<CatalogConn&>())) {
    for (std::uint32_t attempt = 1;; ++attempt) {
      auto r = transaction(false, CatalogIsolation::Serializable, step);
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

  // Marks the calling thread as inside a step while the step runs. A step
  // that began a second transaction would hold two pooled connections (a
  // pool of one waits for itself), and on SQLite the second BEGIN IMMEDIATE
  // waits for the write lock the first one holds: begin refuses instead.
  class StepMarker {
   public:
    StepMarker();
    ~StepMarker();
    StepMarker(const StepMarker&) = delete;
    StepMarker& operator=(const StepMarker&) = delete;
    static bool active();
  };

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
    R result = [&] {
      StepMarker marker;
      return step(conn);
    }();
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

}  // namespace tavro::catalog
