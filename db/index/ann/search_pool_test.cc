#include "db/index/ann/search_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavro::index {
namespace {

// Many searches at once, each of several segments, more than the pool has
// threads: every item of every call runs exactly once, and has run by the
// time its call returns.
TEST(SearchPoolTest, EveryItemRunsOnceBeforeItsCallReturns) {
  ASSERT_GE(search_pool_helpers(), 1u);
  constexpr std::size_t kCallers = 16, kRounds = 200, kItems = 7;
  std::atomic<std::size_t> wrong{0};
  std::vector<std::jthread> callers;
  for (std::size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (std::size_t round = 0; round < kRounds; ++round) {
        std::vector<std::atomic<int>> ran(kItems);
        run_on_search_pool(kItems, [&](std::size_t i) {
          // Long enough that helpers and caller overlap.
          volatile std::size_t spin = 0;
          for (std::size_t s = 0; s < 2000; ++s) spin = spin + s;
          ran[i].fetch_add(1);
        });
        for (const auto& r : ran) wrong += r.load() != 1;
      }
    });
  callers.clear();
  EXPECT_EQ(wrong.load(), 0u);
  // One item and none run on the caller alone.
  int calls = 0;
  run_on_search_pool(1, [&](std::size_t) { ++calls; });
  run_on_search_pool(0, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavro::index
