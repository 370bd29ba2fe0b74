#include "db/catalog/backend/connection.h"

#include <thread>

#include <fmt/format.h>

#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kBackendTarget = "tavro_db::catalog::backend";

}  // namespace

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

Pool::Pool(PoolOptions options, Factory factory)
    : options_(std::move(options)), factory_(std::move(factory)) {}

Pool::~Pool() = default;

BResult<PooledConnection> Pool::acquire() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + options_.acquire_timeout;
  std::unique_lock lock(mu_);
  Waiter self;
  const auto place = waiters_.insert(waiters_.end(), &self);
  auto leave = [&] {
    waiters_.erase(place);
    wake_front();
  };
  for (;;) {
    if (closed_) {
      leave();
      return bfail(CatalogError::from_driver(pool_closed()));
    }
    if (waiters_.front() == &self) {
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
              log::warn(
                  kBackendTarget, "slow catalog connection acquire",
                  {{"elapsed_ms",
                    static_cast<std::int64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start)
                            .count())}});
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
          wake_front();
          return bfail(std::move(conn.error()));
        }
        return PooledConnection(shared_from_this(), std::move(*conn), clock::now());
      }
    }
    if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout && clock::now() >= deadline) {
      leave();
      return bfail(CatalogError::from_driver(pool_timed_out()));
    }
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created) {
  std::unique_lock lock(mu_);
  if (closed_ || conn->broken()) {
    --open_;
    wake_front();
    lock.unlock();
    conn.reset();
    return;
  }
  idle_.push_back(Idle{std::move(conn), created, std::chrono::steady_clock::now()});
  wake_front();
}

void Pool::wake_front() {
  if (!waiters_.empty()) waiters_.front()->cv.notify_one();
}

void Pool::wake_all() {
  for (auto* w : waiters_) w->cv.notify_one();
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
      wake_all();
    }
    idle.clear();
    std::size_t remaining = open_count();
    if (remaining == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(log_target,
                fmt::format("catalog pool close timed out with connections still open; {}",
                            options_.close_tail),
                {{"remaining", static_cast<std::uint32_t>(remaining)},
                 {"ceiling_secs", std::uint64_t{30}}});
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

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
  pool_.reset();
  conn_.reset();
}

}  // namespace tavro::catalog
