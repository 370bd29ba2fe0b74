#include "numerics/size_class.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::numerics {
namespace {

TEST(SizeClass, BucketsUnderALimit) {
  struct Case {
    std::uint64_t limit, n, want;
  };
  const std::vector<Case> cases = {
      {512, 1, 8},
      {512, 5, 8},
      {512, 8, 8},
      {512, 9, 16},
      {512, 17, 24},
      {512, 33, 40},
      {512, 65, 72},
      {512, 100, 104},
      {512, 129, 144},
      {512, 300, 320},
      {512, 512, 512},
      {512, 1000, 512},
      {500, 500, 500},
      {500, 1000, 500},
      {5, 1, 5},
      {5, 300, 5},
      {0, 77, 77},
      {0, 0, 0},
      {512, 0, 0},
      // The top power of two: the rounding would pass 2^64 and stops at the limit.
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 3,
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_up_size_class(c.limit, c.n), c.want) << "limit " << c.limit << " n " << c.n;
  }
}

std::vector<std::uint64_t> chunks(ChunkBudget budget, std::uint64_t bucket_limit,
                                  const std::vector<std::uint32_t>& costs) {
  ChunkAssigner state;
  state.budget = budget;
  state.bucket_limit = bucket_limit;
  std::vector<std::uint64_t> out;
  for (auto cost : costs) out.push_back(assign_chunk(state, cost));
  return out;
}

TEST(SizeClass, ChunksUnderARowAndTokenBudget) {
  struct Case {
    const char* name;
    ChunkBudget budget;
    std::uint64_t bucket_limit;
    std::vector<std::uint32_t> costs;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"row count", {4, 100}, 0, {10, 10, 10, 10, 10}, {0, 0, 0, 0, 1}},
      {"bucketed volume", {10, 64}, 512, {10, 20, 5}, {0, 0, 1}},
      {"oversized first row", {10, 100}, 0, {1000, 1}, {0, 1}},
      {"zero costs", {3, 1}, 512, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunks(c.budget, c.bucket_limit, c.costs), c.want) << c.name;
  }
}

TEST(SizeClass, ANewChunkStartsFromTheRowsOwnCost) {
  ChunkAssigner state;
  state.budget = {10, 64};
  state.bucket_limit = 512;
  EXPECT_EQ(assign_chunk(state, 10), 0u);
  EXPECT_EQ(assign_chunk(state, 20), 0u);
  EXPECT_EQ(assign_chunk(state, 5), 1u);
  EXPECT_EQ(state.chunk, 1u);
  EXPECT_EQ(state.rows_in_chunk, 1u);
  EXPECT_EQ(state.max_cost, 5u);
}

}  // namespace
}  // namespace tavro::numerics
