#pragma once

// Mutable tables as a data source of the rest of the system: the catalog
// steps that create and drop a table inside a caller's transaction, the
// append of one Arrow batch inside the caller's transaction (topics and the
// search-audit log write this way), the lookup of a definition under a
// tenant, and the replay read, which pages through a table in the order of
// an integer column after a cursor without ever splitting the rows of one
// order value across pages.
//
// Replay reads are bounded twice: at most max(P - 2, 1) of them hold a
// catalog connection at once (P the catalog's pool size, 8 for SQLite), so
// subscribers catching up never starve publishers of connections; and no
// page holds more than the page size plus one run of equal order values,
// itself capped, so a reader's memory does not grow with the table.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutable_table_error.h"
#include "db/catalog/backend/handle.h"
#include "db/mutable/mutable_table.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

template <typename T>
using MutableResult = std::expected<T, MutableTableError>;

// A counting semaphore that can be closed: a closed one hands out nothing
// and wakes every waiter.
class ReplayPermits {
 public:
  explicit ReplayPermits(std::uint32_t permits) : free_(permits), total_(permits) {}
  // False when the semaphore is closed.
  bool acquire();
  void release();
  void close();
  std::uint32_t total() const { return total_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t free_;
  const std::uint32_t total_;
  bool closed_ = false;
};

// max(P - 2, 1).
std::uint32_t replay_permit_count(std::uint32_t pool_size);

// What every mutable-table operation of one session shares.
class MutableTableSource {
 public:
  // `pool_size`: the Postgres catalog's pool size; ignored (8) for SQLite.
  static std::shared_ptr<MutableTableSource> make(
      catalog::Catalog catalog, std::shared_ptr<const MutableTableDialect> dialect,
      std::uint32_t pool_size);

  const catalog::Catalog& catalog() const { return catalog_; }
  const MutableTableDialect& dialect() const { return *dialect_; }
  ReplayPermits& replay_permits() const { return *permits_; }

  MutableTableSource(catalog::Catalog catalog, std::shared_ptr<const MutableTableDialect> dialect,
                     std::uint32_t permits)
      : catalog_(std::move(catalog)),
        dialect_(std::move(dialect)),
        permits_(std::make_shared<ReplayPermits>(permits)) {}

 private:
  catalog::Catalog catalog_;
  std::shared_ptr<const MutableTableDialect> dialect_;
  std::shared_ptr<ReplayPermits> permits_;
};

// The definition row, its index rows, the data table and its indexes, on
// the caller's write transaction. A duplicate id fails on the definitions'
// key; the caller's rollback leaves nothing behind.
[[nodiscard]] catalog::BResult<void> create_mutable_table_steps(
    catalog::CatalogConn& conn, const MutableTableDialect& dialect,
    const MutableTableDefinition& definition);

// Deletes the definition only when it is exactly the caller's (a tenant's
// own table; without a tenant, a table of no tenant), then drops the data
// table. Returns whether a definition was deleted: a table the caller can
// see but does not own is left whole.
[[nodiscard]] catalog::BResult<bool> drop_mutable_table_steps(
    catalog::CatalogConn& conn, const MutableTableDialect& dialect, std::string_view id,
    const std::optional<TenantId>& tenant);

// The definition visible to the tenant (its own or one of no tenant), read
// on the given connection.
[[nodiscard]] MutableResult<MutableDefinitionPtr> resolve_mutable_table_on(
    catalog::CatalogConn& conn, std::string_view name, const std::optional<TenantId>& tenant);
// The same in a read-only transaction of its own.
[[nodiscard]] MutableResult<MutableDefinitionPtr> resolve_mutable_table(
    const catalog::Catalog& catalog, std::string_view name, const std::optional<TenantId>& tenant);

// Appends the batch to the named table inside the caller's transaction,
// every row stamped with the transaction's tenant. The batch's schema must
// equal the table's exactly. The rows written.
[[nodiscard]] MutableResult<std::uint64_t> append_to_mutable_table(const MutableTableSource& source,
                                                                   catalog::CatalogConn& conn,
                                                                   std::string_view name,
                                                                   const arrow::RecordBatch& batch);

// One page of a replay read.
struct ReplayPage {
  std::vector<arrow::RecordBatch> batches;
  // Every row with an order value up to this one was delivered or lies
  // outside the reader's view.
  std::int64_t next_cursor = 0;
  bool caught_up = false;
};

// The most rows one order value may hold in a replay page; a larger run is
// refused rather than read whole.
inline constexpr std::uint64_t kMaxReplayGroupRows = 65'536;

// The rows after `cursor` in order of `order_column`, at most `page_rows`
// plus the rest of a run of equal order values that crosses the page's end,
// in a read-only transaction of its own under one replay permit. The
// cursor and the tenant are bound as statement arguments.
[[nodiscard]] catalog::BResult<ReplayPage> scan_mutable_for_replay(
    std::string_view order_column, std::int64_t cursor, std::uint64_t page_rows,
    const MutableTableSource& source, const MutableTableDefinition& definition,
    const std::optional<TenantId>& tenant);

// The body of the scan, on an open read-only transaction.
[[nodiscard]] catalog::BResult<ReplayPage> read_replay_page(
    catalog::CatalogConn& conn, const MutableTableDialect& dialect,
    const MutableTableDefinition& definition, std::string_view order_column, std::int64_t cursor,
    std::uint64_t page_rows, const std::optional<TenantId>& tenant);

}  // namespace tavro::store
