#pragma once

// Internal: the driver connection interface and the connection pool shared by
// both backends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/catalog/backend/driver_error.h"
#include "db/catalog/backend/transaction.h"

namespace tavro::catalog {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual SqlDialect dialect() const = 0;
  // A prepared, cached statement run for its effect: the affected-row count.
  [[nodiscard]] virtual BResult<std::uint64_t> execute(std::string_view sql,
                                                       const CatalogArgs& args) = 0;
  // A prepared, cached statement with every result row buffered.
  [[nodiscard]] virtual BResult<RowSet> query(std::string_view sql, const CatalogArgs& args) = 0;
  // Transaction control and other unprepared statements without arguments.
  [[nodiscard]] virtual BResult<void> exec_simple(std::string_view sql) = 0;
  // The test before hand-out.
  virtual bool ping() = 0;
  // True once the connection can no longer be trusted (it goes, not back).
  virtual bool broken() const = 0;
  virtual void mark_broken() = 0;
};

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire_warning{2'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  std::string close_tail;  // what the close warning says is left behind
};

// A bounded pool: waiters are served in arrival order; idle and old
// connections are closed; each connection is tested before it is handed out.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens a new connection; the deadline is the end of the acquire timeout,
  // which bounds a first connect as much as any wait.
  using Factory =
      std::function<BResult<std::unique_ptr<Connection>>(std::chrono::steady_clock::time_point)>;

  Pool(PoolOptions options, Factory factory);
  ~Pool();

  [[nodiscard]] BResult<PooledConnection> acquire();
  // Closes the pool: no further hand-outs; waits (up to 30 s) for connections
  // in use to come back, then logs what is still open.
  void close_with_ceiling(std::string_view log_target);
  std::size_t open_count() const;
  bool closed() const;

 private:
  friend class PooledConnection;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };
  void give_back(std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);

  PoolOptions options_;
  Factory factory_;
  // One waiting acquire. Only the front of the line is woken when a
  // connection comes back: with many waiters, waking all of them for each
  // hand-out would cost every one a wake-up and a turn on the lock.
  struct Waiter {
    std::condition_variable cv;
  };
  // Wakes the waiter at the front of the line; mu_ held.
  void wake_front();
  // Wakes every waiter (the pool closes); mu_ held.
  void wake_all();

  mutable std::mutex mu_;
  std::deque<Idle> idle_;
  std::list<Waiter*> waiters_;
  std::size_t open_ = 0;  // idle + in use + being created
  bool closed_ = false;
};

DriverFailure pool_timed_out();
DriverFailure pool_closed();

}  // namespace tavro::catalog
