// A change that loses the race to publish is carried out again, a bounded
// number of times, and its retry has the table to itself among this
// process's writers.

#include "db/store/statement/change_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tavro::store {
namespace {

using namespace std::chrono_literals;

TEST(ChangeRetry, OnlyALostRaceRunsAgainAndNotForEver) {
  const TavroError moved = TavroError::ParentMoved{"t", 1, 2};
  struct Case {
    const char* name;
    std::vector<Result<int>> outcomes;  // of each attempt; the last repeats
    int attempts;
    std::optional<TavroError::Kind> fails;
  };
  const Case cases[] = {
      {"first succeeds", {1}, 1, std::nullopt},
      {"second succeeds", {fail(moved), 1}, 2, std::nullopt},
      {"never wins", {fail(moved)}, kChangeAttempts, TavroError::Kind::ParentMoved},
      {"superseded", {fail(TavroError::CasFailed{"t", "failed"})}, 1, TavroError::Kind::CasFailed},
      {"lease lost",
       {fail(moved), fail(TavroError::LeaseLost{"t"})},
       2,
       TavroError::Kind::LeaseLost},
      {"bad statement", {fail(TavroError::other("x"))}, 1, TavroError::Kind::Other},
  };
  TableWriteTurns turns;
  for (const auto& c : cases) {
    int made = 0;
    auto got = run_on_current_parent(turns, "t", "UPDATE", [&] {
      const auto& o = c.outcomes[std::min<std::size_t>(made, c.outcomes.size() - 1)];
      ++made;
      return o;
    });
    EXPECT_EQ(made, c.attempts) << c.name;
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error().kind()), c.fails) << c.name;
  }
}

// A retry waits for the first attempts under way, and first attempts that
// begin while it waits or runs wait for it; other tables are not held up.
TEST(ChangeRetry, ARetryHasTheTableAlone) {
  TableWriteTurns turns;
  std::atomic<int> step = 0;
  std::atomic<int> retry_began = -1, late_began = -1, other_began = -1;
  auto running = std::make_unique<TableWriteTurns::Turn>(turns.beside("t"));
  std::thread retry([&] {
    auto turn = turns.alone("t");
    retry_began = step++;
    std::this_thread::sleep_for(100ms);
    step++;
  });
  std::this_thread::sleep_for(100ms);
  std::thread late([&] {
    auto turn = turns.beside("t");
    late_began = step++;
  });
  std::thread other([&] {
    auto turn = turns.beside("u");
    other_began = step++;
  });
  other.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(retry_began, -1) << "a retry began beside an attempt under way";
  EXPECT_EQ(late_began, -1) << "an attempt began while a retry waited";
  EXPECT_EQ(other_began, 0);
  running.reset();
  retry.join();
  late.join();
  EXPECT_EQ(retry_began, 1);
  // After the retry ended, not while it ran.
  EXPECT_EQ(late_began, 3);
}

}  // namespace
}  // namespace tavro::store
