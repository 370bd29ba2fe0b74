#include "db/catalog/backend/handle.h"

#include <algorithm>
#include <random>
#include <thread>

#include "base/overloaded.h"
#include "db/catalog/backend/backends.h"
#include "db/catalog/backend/connection.h"
#include "db/catalog/migration/migrations.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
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

SqlDialect Catalog::dialect() const {
  return std::holds_alternative<std::shared_ptr<SqliteCatalog>>(backend_) ? SqlDialect::Sqlite
                                                                          : SqlDialect::Postgres;
}

namespace {
thread_local int steps_running = 0;
constexpr std::string_view kNestedBegin =
    "a catalog transaction cannot begin inside the step of another transaction on the same thread";
}  // namespace

Catalog::StepMarker::StepMarker() {
  ++steps_running;
}
Catalog::StepMarker::~StepMarker() {
  --steps_running;
}
bool Catalog::StepMarker::active() {
  return steps_running > 0;
}

BResult<CatalogTransaction> Catalog::begin(bool read_only, CatalogIsolation isolation) const {
  if (StepMarker::active()) return bfail(BackendError::Execution{std::string(kNestedBegin)});
  return std::visit(
      overloaded{
          [&](const std::shared_ptr<SqliteCatalog>& s) { return s->begin(read_only); },
          [&](const std::shared_ptr<PostgresCatalog>& p) { return p->begin(read_only, isolation); },
      },
      backend_);
}

BResult<void> Catalog::health() const {
  return std::visit([](const auto& b) { return b->health(); }, backend_);
}

BResult<void> Catalog::migrate() const {
  const bool postgres = dialect() == SqlDialect::Postgres;
  return boxed_transaction(false, CatalogIsolation::ReadCommitted,
                           [&](CatalogConn& conn) { return run_migrations(conn, postgres); });
}

void Catalog::close() const {
  std::visit([](const auto& b) { b->close(); }, backend_);
}

std::size_t Catalog::open_connections() const {
  return std::visit([](const auto& b) { return b->pool().open_count(); }, backend_);
}

BResult<RowSet> Catalog::query_on_pool(std::string_view sql, const CatalogArgs& args) const {
  if (StepMarker::active()) return bfail(BackendError::Execution{std::string(kNestedBegin)});
  auto conn = std::visit([](const auto& b) { return b->pool().acquire(); }, backend_);
  if (!conn) return bfail(std::move(conn.error()));
  return (*conn)->query(sql, args);
}

}  // namespace tavro::catalog
