#include <atomic>
#include <thread>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ai/fine_tune/collective/collective.h"

namespace tavro::fine_tune {
namespace {

TEST(GangOfOne, AnswersEverySlotWithoutAnExchange) {
  NoopCollective noop;
  EXPECT_EQ(noop.rank(), 0u);
  EXPECT_EQ(noop.world_size(), 1u);
  const at::Tensor rows = at::arange(6, at::kFloat).reshape({3, 2});
  const std::uint64_t three[] = {3};
  auto gathered = noop.all_gather(rows, three);
  ASSERT_TRUE(gathered.has_value());
  EXPECT_TRUE(gathered->is_same(rows));  // the very same handle
  const std::uint64_t two[] = {2};
  auto wrong = noop.all_gather(rows, two);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Fine-tune error: all_gather: rank 0 holds 3 rows but the partition rule says 2 — the "
            "ranks disagree about the partition, so the gathered layout would not be the one the "
            "peers assume");

  std::vector<at::Tensor> list{rows};
  ASSERT_TRUE(noop.all_reduce_sum(list).has_value());
  EXPECT_TRUE(list[0].is_same(rows));
  std::vector<at::Tensor> empty;
  EXPECT_TRUE(noop.all_reduce_sum(empty).has_value());
  EXPECT_EQ(*noop.all_reduce_max_flags(0), 0u);
  EXPECT_EQ(*noop.all_reduce_max_flags(7), 7u);

  at::Tensor b = rows;
  EXPECT_TRUE(noop.broadcast(b, 0).has_value());
  EXPECT_TRUE(b.is_same(rows));
  auto root = noop.broadcast(b, 1);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().display(),
            "Fine-tune error: broadcast: root 1 is not a rank of a gang of 1");
  EXPECT_TRUE(noop.barrier().has_value());
  EXPECT_TRUE(noop.close().has_value());
  EXPECT_TRUE(noop.bind_agreement("a").has_value());
  EXPECT_TRUE(noop.bind_agreement("b").has_value());  // nothing to agree with
  EXPECT_EQ(shared_noop_collective().get(), shared_noop_collective().get());
}

TEST(GatherCounts, ChecksInOrder) {
  const at::Tensor scalar = at::scalar_tensor(1.0);
  const std::uint64_t counts2[] = {1, 1};
  auto too_many = checked_gather_counts(0, 1, scalar, counts2);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().display(),
            "Fine-tune error: all_gather: counts has 2 entries for a gang of 1 ranks — every rank "
            "derives one count per rank from the partition rule");
  const std::uint64_t counts1[] = {1};
  auto zero_dim = checked_gather_counts(0, 1, scalar, counts1);
  ASSERT_FALSE(zero_dim.has_value());
  EXPECT_NE(zero_dim.error().display().find("rank 0 passed a 0-dim tensor (shape [])"),
            std::string::npos);
  auto rank = checked_gather_counts(2, 2, at::zeros({1, 4}), counts2);
  ASSERT_FALSE(rank.has_value());
  EXPECT_NE(rank.error().display().find("rank 2 is not an index into a 2-entry counts vector"),
            std::string::npos);
  const std::uint64_t counts3[] = {2, 0, 5};
  EXPECT_EQ(*checked_gather_counts(1, 3, at::zeros({0, 4}), counts3), 7u);
}

TEST(AgreementCell, BindsOnceAndRefusesAnother) {
  AgreementCell cell;
  EXPECT_FALSE(cell.get().has_value());
  EXPECT_TRUE(cell.bind("a").has_value());
  EXPECT_TRUE(cell.bind("a").has_value());
  auto other = cell.bind("b");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().display(),
            "Fine-tune error: bind_agreement: this rank already signs its rounds with agreement a "
            "and cannot be rebound to b — one canonical layout per run");
  EXPECT_EQ(cell.get(), "a");
}

TEST(AgreementCell, ConcurrentBindersStoreExactlyOneText) {
  for (int round = 0; round < 50; ++round) {
    AgreementCell cell;
    std::atomic<int> bound{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        if (cell.bind("agreement-" + std::to_string(t)).has_value()) ++bound;
      });
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(bound.load(), 1) << "round " << round;
    ASSERT_TRUE(cell.get().has_value());
  }
}

}  // namespace
}  // namespace tavro::fine_tune
