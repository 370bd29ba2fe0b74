#include "db/catalog/backend/transaction.h"

#include "db/catalog/backend/connection.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kBackendTarget = "tavro_db::catalog::backend";

}  // namespace

SqlDialect CatalogConn::dialect() const {
  return conn_->dialect();
}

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

CatalogTransaction::~CatalogTransaction() {
  roll_back_if_open();
}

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

}  // namespace tavro::catalog
