// The connection pool under many waiters: every waiter is served, none
// left asleep while a connection is idle, whether a connection comes back,
// a connection cannot be opened, or a waiter ahead gives up.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/catalog/backend/connection.h"

namespace tavro::catalog {
namespace {

using namespace std::chrono_literals;

class IdleConnection final : public Connection {
 public:
  SqlDialect dialect() const override { return SqlDialect::Sqlite; }
  BResult<std::uint64_t> execute(std::string_view, const CatalogArgs&) override { return 0; }
  BResult<RowSet> query(std::string_view, const CatalogArgs&) override { return RowSet{}; }
  BResult<void> exec_simple(std::string_view) override { return {}; }
  bool ping() override { return true; }
  bool broken() const override { return false; }
  void mark_broken() override {}
};

std::shared_ptr<Pool> pool_of(std::size_t connections, std::chrono::milliseconds timeout,
                              std::atomic<int>* failing_opens = nullptr) {
  PoolOptions options;
  options.max_connections = connections;
  options.acquire_timeout = timeout;
  return std::make_shared<Pool>(
      options,
      [failing_opens](
          std::chrono::steady_clock::time_point) -> BResult<std::unique_ptr<Connection>> {
        if (failing_opens && failing_opens->fetch_sub(1) > 0)
          return bfail(CatalogError::from_driver(pool_timed_out()));
        return std::unique_ptr<Connection>(std::make_unique<IdleConnection>());
      });
}

TEST(CatalogPool, ManyWaitersOnFewConnectionsAreAllServed) {
  struct Case {
    const char* name;
    std::size_t connections;
    int threads, rounds;
    int failing_opens;  // the first opens that fail, each waking the next waiter
  };
  const Case cases[] = {
      {"one connection, 64 waiters", 1, 64, 50, 0},
      {"four connections, 128 waiters", 4, 128, 20, 0},
      {"opens that fail", 2, 32, 10, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> failing{c.failing_opens};
    // Far longer than the whole case needs: a waiter left asleep shows as
    // a timeout.
    auto pool = pool_of(c.connections, 20s, &failing);
    std::atomic<int> served{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
      threads.emplace_back([&] {
        for (int r = 0; r < c.rounds; ++r) {
          auto conn = pool->acquire();
          if (!conn) {
            ++refused;
            continue;
          }
          ++served;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load() + refused.load(), c.threads * c.rounds);
    EXPECT_EQ(refused.load(), c.failing_opens) << "only the failed opens are refused";
    EXPECT_LE(pool->open_count(), c.connections);
  }
}

TEST(CatalogPool, AWaiterThatGivesUpPassesItsTurnOn) {
  auto pool = pool_of(1, 300ms);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  // The first waiter times out while the connection is held; the second,
  // behind it, is still in time when the connection comes back.
  std::atomic<bool> first_refused{false}, second_served{false};
  std::thread first([&] { first_refused = !pool->acquire(); });
  std::this_thread::sleep_for(150ms);
  std::thread second([&] { second_served = static_cast<bool>(pool->acquire()); });
  std::this_thread::sleep_for(250ms);
  { auto back = std::move(*held); }
  first.join();
  second.join();
  EXPECT_TRUE(first_refused.load());
  EXPECT_TRUE(second_served.load());
}

}  // namespace
}  // namespace tavro::catalog
