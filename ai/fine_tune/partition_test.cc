#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ai/fine_tune/partition.h"

namespace tavro::fine_tune {
namespace {

using Ranges = std::vector<std::vector<StepRange>>;  // [step][rank]

Ranges per_rank(std::uint64_t rows, std::uint64_t world, std::uint64_t batch) {
  Ranges out;
  const auto bound = step_bound(PartitionSpec{0, world, batch}, rows);
  for (std::uint64_t s = 0; s < *bound; ++s) {
    out.emplace_back();
    for (std::uint64_t r = 0; r < world; ++r)
      out.back().push_back(step_range(PartitionSpec{r, world, batch}, rows, s));
  }
  return out;
}

TEST(StepPartition, WorkedTables) {
  struct Case {
    std::uint64_t rows, world, batch;
    Ranges expected;
  };
  const Case cases[] = {
      {10, 2, 4, {{{0, 4}, {4, 8}}, {{8, 10}, {10, 10}}}},
      {9, 4, 2, {{{0, 2}, {2, 4}, {4, 6}, {6, 8}}, {{8, 9}, {9, 9}, {9, 9}, {9, 9}}}},
      {8, 4, 2, {{{0, 2}, {2, 4}, {4, 6}, {6, 8}}}},
      {7, 1, 3, {{{0, 3}}, {{3, 6}}, {{6, 7}}}},
      {0, 2, 4, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(per_rank(c.rows, c.world, c.batch), c.expected)
        << c.rows << " rows, W " << c.world << ", B " << c.batch;

  // rows_per_rank is the same division seen as counts.
  const PartitionSpec gang{0, 2, 4};
  EXPECT_EQ(gang.rows_per_rank(10, 0), (std::vector<std::uint64_t>{4, 4}));
  EXPECT_EQ(gang.rows_per_rank(10, 1), (std::vector<std::uint64_t>{2, 0}));
  EXPECT_EQ(gang.rows_per_rank(10, 2), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ((PartitionSpec{0, 3, 4}.rows_per_rank(24, 1)), (std::vector<std::uint64_t>{4, 4, 4}));

  // A validation pass takes consecutive blocks until one is empty.
  std::vector<StepRange> validation;
  for (std::uint64_t s = 0; s < 4; ++s) validation.push_back(step_range(ValidationPass{4}, 10, s));
  EXPECT_EQ(validation, (std::vector<StepRange>{{0, 4}, {4, 8}, {8, 10}, {10, 10}}));
  EXPECT_FALSE(step_bound(ValidationPass{4}, 10).has_value());
  EXPECT_TRUE(step_range(ValidationPass{4}, 0, 0).empty());
  EXPECT_EQ(TrainingWindow::make(5, 3), (TrainingWindow{5, 5}));
  EXPECT_EQ(TrainingWindow::make(5, 3).rows(), 0u);
}

TEST(StepPartition, EveryRowOwnedExactlyOnce) {
  for (std::uint64_t rows = 0; rows <= 23; ++rows)
    for (std::uint64_t world = 1; world <= 4; ++world)
      for (std::uint64_t batch = 1; batch <= 5; ++batch) {
        std::vector<int> owners(rows, 0);
        std::uint64_t expected_lo = 0;
        for (const auto& step : per_rank(rows, world, batch))
          for (const auto& range : step) {
            // Within a step the ranges follow one another in rank order.
            ASSERT_EQ(range.lo, expected_lo) << rows << " " << world << " " << batch;
            expected_lo = range.hi;
            for (auto i = range.lo; i < range.hi; ++i) ++owners[i];
          }
        for (std::uint64_t i = 0; i < rows; ++i)
          ASSERT_EQ(owners[i], 1) << "row " << i << " of " << rows << ", W " << world << ", B "
                                  << batch;
      }
}

TEST(StepPartition, OverflowGivesZerosAndOneAnswer) {
  constexpr std::uint64_t k63 = std::uint64_t{1} << 63;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_mul(2, k63), kMax);
  EXPECT_EQ(saturating_add(k63, k63), kMax);
  // W x B = 2^64 does not fit: the trainer's counts and the pump's ranges
  // still agree, and a step past the end has no rows.
  const PartitionSpec wide{1, 2, k63};
  EXPECT_EQ(*step_bound(wide, 10), 1u);
  EXPECT_EQ(wide.rows_per_rank(10, 0), (std::vector<std::uint64_t>{10, 0}));
  EXPECT_EQ(wide.rows_per_rank(10, 1), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(step_range(PartitionSpec{0, 2, k63}, 10, 0), (StepRange{0, 10}));
  EXPECT_TRUE(step_range(wide, 10, 0).empty());
  // An offset s x W x B beyond 64 bits.
  const PartitionSpec gang{0, 2, 4};
  EXPECT_EQ(gang.rows_per_rank(kMax, k63), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(step_range(ValidationPass{k63}, 10, 2).empty());
}

TEST(StepPartition, ForGangRefusals) {
  struct Case {
    std::uint64_t rank, world, batch;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, 8, "PartitionSpec::for_gang: world must be >= 1, got 0"},
      {3, 2, 8, "PartitionSpec::for_gang: rank 3 must be < world 2"},
      {0, 1, 0, "PartitionSpec::for_gang: batch must be >= 1, got 0"},
  };
  for (const auto& c : cases) {
    auto spec = PartitionSpec::for_gang(c.rank, c.world, c.batch);
    ASSERT_FALSE(spec.has_value()) << c.expected;
    EXPECT_EQ(spec.error().display(), std::string("Fine-tune error: ") + c.expected);
  }
  EXPECT_EQ(*PartitionSpec::for_gang(1, 2, 8), (PartitionSpec{1, 2, 8}));
}

}  // namespace
}  // namespace tavro::fine_tune
