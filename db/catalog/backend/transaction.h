#pragma once

// Catalog transactions: the connection handle a transaction step runs its
// statements through, a pooled connection, and one open transaction on it.
// A transaction belongs to the thread that runs it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/dialect.h"
#include "db/catalog/backend/rows.h"

namespace tavro::catalog {

class Connection;
class Pool;

// The handle a transaction step runs its statements through. It gives no
// access to commit or rollback.
class CatalogConn {
 public:
  explicit CatalogConn(Connection& conn) : conn_(&conn) {}
  SqlDialect dialect() const;

  // The tenant the step writes for: none when the runner hands the handle
  // over. A step that checks the owner of the rows it writes records its
  // caller's tenant here first; ensure_tenant_matches compares with it.
  void set_tenant(std::optional<TenantId> tenant) { tenant_ = tenant; }
  const std::optional<TenantId>& tenant() const { return tenant_; }

  [[nodiscard]] BResult<std::uint64_t> execute(std::string_view sql, const CatalogArgs& args = {});
  [[nodiscard]] BResult<RowSet> query(std::string_view sql, const CatalogArgs& args = {});

  // Every row decoded with R::decode(const CatalogRow&) -> BResult<R>.
  template <typename R>
  [[nodiscard]] BResult<std::vector<R>> fetch_all(std::string_view sql,
                                                  const CatalogArgs& args = {}) {
    auto set = query(sql, args);
    if (!set) return bfail(std::move(set.error()));
    return decode_all<R>(*set);
  }

  // The last decoded row, or none; every row is decoded.
  template <typename R>
  [[nodiscard]] BResult<std::optional<R>> fetch_optional(std::string_view sql,
                                                         const CatalogArgs& args = {}) {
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
  std::optional<TenantId> tenant_;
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
  [[nodiscard]] BResult<void> rollback() &&;

 private:
  void roll_back_if_open();
  PooledConnection conn_;
  bool open_ = true;
};

void log_rollback_failure(const BackendError& rollback, const BackendError& cause);

}  // namespace tavro::catalog
