// The handler pool: at most its threads run at once, a task waits for a
// free thread no longer than the pool's wait and is then refused, never
// run late, and every task submitted is run or refused exactly once, the
// pool's end included.

#include "server/handler_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::server {
namespace {

using namespace std::chrono_literals;

// Outcomes of submitted tasks, counted.
struct Tally {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
};

// A task that holds its thread until `release` is set.
void submit_holding(HandlerPool& pool, Tally& tally, std::shared_future<void> release) {
  pool.submit(
      [&tally, release] {
        int now = ++tally.running;
        int seen = tally.most_running.load();
        while (now > seen && !tally.most_running.compare_exchange_weak(seen, now)) {
        }
        release.wait();
        --tally.running;
        ++tally.ran;
      },
      [&tally] { ++tally.refused; });
}

// Calls one after another keep to the thread that ran the last one, the
// most recently free, rather than cycling through every thread of the pool.
TEST(HandlerPool, SerialTasksKeepToTheMostRecentlyFreeThread) {
  HandlerPool pool(4, 10s);
  auto all_free = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.idle_threads() < 4)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  };
  std::set<std::thread::id> threads;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(all_free()) << i;
    std::promise<std::thread::id> ran;
    pool.submit([&] { ran.set_value(std::this_thread::get_id()); }, [] {});
    threads.insert(ran.get_future().get());
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(HandlerPool, RunsAtMostItsThreadsAndRefusesWhatFindsNoThreadInTime) {
  struct Case {
    const char* name;
    int tasks;
    std::chrono::milliseconds hold;  // how long the first tasks keep their threads
    int ran, refused;
  };
  // Two threads, a wait of 300 ms.
  const Case cases[] = {
      // Within the threads: all run at once.
      {"two of two", 2, 0ms, 2, 0},
      // A third waits for a thread that is freed in time, and runs.
      {"third runs when a thread frees", 3, 50ms, 3, 0},
      // Threads held past the wait: the extra tasks are refused.
      {"held past the wait", 5, 900ms, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tally tally;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
      HandlerPool pool(2, 300ms);
      for (int i = 0; i < c.tasks; ++i) submit_holding(pool, tally, released);
      std::this_thread::sleep_for(c.hold);
      if (c.hold >= 900ms) {
        // The refusals came while the threads were still held.
        EXPECT_EQ(tally.refused.load(), c.refused);
        EXPECT_EQ(tally.ran.load(), 0);
      }
      release.set_value();
    }
    EXPECT_EQ(tally.ran.load(), c.ran);
    EXPECT_EQ(tally.refused.load(), c.refused);
    EXPECT_LE(tally.most_running.load(), 2);
  }
}

TEST(HandlerPool, SubmitNeverBlocksAndARefusalComesAtTheWait) {
  Tally tally;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HandlerPool pool(1, 200ms);
  submit_holding(pool, tally, released);
  std::promise<std::chrono::steady_clock::time_point> refused_at;
  const auto start = std::chrono::steady_clock::now();
  pool.submit([&] { ++tally.ran; },
              [&] { refused_at.set_value(std::chrono::steady_clock::now()); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms) << "submit waited for a thread";
  auto at = refused_at.get_future();
  ASSERT_EQ(at.wait_for(2s), std::future_status::ready) << "the waiting task was never refused";
  const auto waited = at.get() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 1s);
  release.set_value();
}

TEST(HandlerPool, ItsEndRunsOrRefusesEveryWaitingTask) {
  Tally tally;
  {
    HandlerPool pool(1, 10s);
    std::latch started(1);
    pool.submit(
        [&] {
          started.count_down();
          std::this_thread::sleep_for(100ms);
          ++tally.ran;
        },
        [&] { ++tally.refused; });
    started.wait();
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++tally.ran; }, [&] { ++tally.refused; });
  }
  EXPECT_EQ(tally.ran.load() + tally.refused.load(), 6);
  EXPECT_EQ(tally.ran.load(), 6) << "waiting tasks within their wait run before the pool ends";
}

}  // namespace
}  // namespace tavro::server
