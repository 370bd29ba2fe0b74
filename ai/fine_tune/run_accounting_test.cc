#include <gtest/gtest.h>

#include "ai/fine_tune/run_accounting.h"
#include "kernels/admission.h"

namespace tavro::fine_tune {
namespace {

TEST(RunAccounting, DispatchDeltas) {
  const DispatchSnapshot earlier = {{"adamw_step_fused", {5, 2, 0}}, {"gone", {1, 1, 1}}};
  const DispatchSnapshot later = {
      {"adamw_step_fused", {7, 1, 0}},        // fallback went down: a reset gives 0
      {"softmax_last_dim_fused", {3, 4, 0}},  // first counted during the run
  };
  const DispatchSnapshot expected = {{"adamw_step_fused", {2, 0, 0}},
                                     {"softmax_last_dim_fused", {3, 4, 0}}};
  EXPECT_EQ(kernel_dispatch_delta(earlier, later), expected);

  const auto before = snapshot_kernel_dispatches();
  EXPECT_TRUE(before.contains("attention_block_flash"));  // flash-path family, asked for
  kernels::op_counters("adamw_step_fused").fused.fetch_add(3);
  const auto delta = kernel_dispatch_delta(before, snapshot_kernel_dispatches());
  EXPECT_EQ(delta.at("adamw_step_fused").fused, 3u);
  EXPECT_EQ(delta.at("attention_block_flash"), KernelDispatchCount{});
}

TEST(RunAccounting, EpochWallOfIdenticalTimers) {
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(20);
  const RunTimers timers{std::chrono::seconds(3), std::chrono::milliseconds(1500),
                         std::chrono::nanoseconds(7)};
  auto wall = measure_epoch_wall(4, start, timers, timers, {0.25, 0.5});
  EXPECT_EQ(wall.epoch, 4u);
  EXPECT_EQ(wall.steps_s, 0.0);
  EXPECT_EQ(wall.validation_s, 0.0);
  EXPECT_EQ(wall.checkpoint_s, 0.0);
  EXPECT_GE(wall.run_s, 0.02);
  EXPECT_EQ(wall.step_walls, (std::vector<double>{0.25, 0.5}));
  RunTimers after = timers;
  after.validation += std::chrono::milliseconds(250);
  after.training += std::chrono::seconds(1) + std::chrono::nanoseconds(5);
  auto grown = measure_epoch_wall(0, start, timers, after, {});
  EXPECT_EQ(grown.validation_s, 0.25);
  EXPECT_EQ(grown.steps_s, 1.000000005);
}

}  // namespace
}  // namespace tavro::fine_tune
