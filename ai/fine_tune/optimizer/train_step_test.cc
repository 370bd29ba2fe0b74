#include <cmath>
#include <limits>
#include <sstream>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ai/fine_tune/optimizer/train_step.h"
#include "ai/fine_tune/testing/python_reference.h"
#include "tests/support/temp_dir.h"

namespace tavro::fine_tune {
namespace {

// The schedule written out in Python: warm-up fraction 0.1 of 95 steps with
// each decay, and a warm-up of steps at or beyond the total.
constexpr const char* kScheduleReference = R"PY(
import math, sys
def lr_at(base, warm, schedule, step, total):
    w = warm[1] if warm[0] == "steps" else max(0, math.ceil(total * warm[1]))
    if step < w:
        return base * step / w
    d = (total - w) if total > w else 1
    p = min(1.0, (step - w) / d)
    rate = {"constant": base,
            "cosine_decay": base * 0.5 * (1 + math.cos(math.pi * p)),
            "linear_decay": base * (1 - p)}[schedule]
    return max(rate, 0.0)
for schedule in ("constant", "cosine_decay", "linear_decay"):
    print(" ".join(repr(lr_at(0.002, ("fraction", 0.1), schedule, s, 95)) for s in range(0, 97)))
print(" ".join(repr(lr_at(0.002, ("steps", 10), "linear_decay", s, 8)) for s in range(0, 13)))
)PY";

TEST(LrSchedule, MatchesThePythonGoldens) {
  tavro::testing::TempDir dir("lr");
  std::istringstream lines(testing::run_reference(dir.path(), kScheduleReference));
  const std::pair<job::LrSchedule, std::uint64_t> rows[] = {
      {job::LrSchedule::Constant, 95},
      {job::LrSchedule::CosineDecay, 95},
      {job::LrSchedule::LinearDecay, 95},
      {job::LrSchedule::LinearDecay, 8},
  };
  for (const auto& [schedule, total] : rows) {
    LrScheduleSettings s{0.002,
                         total == 95 ? job::Warmup::of_fraction(0.1) : job::Warmup::of_steps(10),
                         schedule, false};
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream values(line);
    std::uint64_t step = 0;
    for (double expected; values >> expected; ++step)
      EXPECT_EQ(lr_at(s, step, total), expected) << "step " << step << " of " << total;
    EXPECT_GT(step, 12u);
  }
  LrScheduleSettings cosine{0.002, job::Warmup::of_fraction(0.1), job::LrSchedule::CosineDecay,
                            false};
  EXPECT_EQ(lr_at(cosine, 0, 95), 0.0);
  EXPECT_DOUBLE_EQ(lr_at(cosine, 5, 95), 0.001);
  EXPECT_EQ(lr_at(cosine, 10, 95), 0.002);
  EXPECT_EQ(lr_at(cosine, 95, 95), 0.0);
  cosine.zero_rate = true;
  EXPECT_EQ(lr_at(cosine, 50, 95), 0.0);
}

// One scalar parameter and micro-batch losses whose gradient is known: the
// loss of batch i is c_i * theta, so its gradient is c_i / divisor.
struct StepRun {
  at::Tensor theta = at::zeros({1}).set_requires_grad(true);
  std::vector<TrainableVar> vars{theta};
  AdamW optimizer = *AdamW::make(vars, {0.0, 0.9, 0.999, 1e-8, 0});
  RunProgress progress{100, true};
  StepTrainer trainer;
  EpochStepState state;

  Status batch(double c, std::uint64_t batches, std::uint64_t accumulation) {
    trainer.gradient_accumulation_steps = accumulation;
    trainer.max_grad_norm = 0;
    StepContext context{optimizer, vars, progress, batches, 0, {}};
    return train_step(trainer, (theta * c).sum(), state, context);
  }
  Status loss(float value) {
    StepContext context{optimizer, vars, progress, 10, 0, {}};
    return train_step(trainer, (theta * 0 + value).sum(), state, context);
  }
};

TEST(TrainStep, AccumulationWindowsAndTheirDivisors) {
  StepRun run;
  for (int k = 1; k <= 10; ++k) {
    ASSERT_TRUE(run.batch(k, 10, 4).has_value()) << k;
    // Optimizer steps after batches 4 and 8 only.
    EXPECT_EQ(run.optimizer.step_t(), static_cast<std::uint64_t>(k / 4)) << k;
    if (k == 3) {
      ASSERT_NE(run.state.grads.find(run.theta), nullptr);
      EXPECT_FLOAT_EQ(run.state.grads.find(run.theta)->item<float>(), (1 + 2 + 3) / 4.0f);
    }
  }
  // The epoch's partial window (9, 10) is divided by 2 and left pending.
  EXPECT_TRUE(run.state.pending);
  ASSERT_NE(run.state.grads.find(run.theta), nullptr);
  EXPECT_FLOAT_EQ(run.state.grads.find(run.theta)->item<float>(), (9 + 10) / 2.0f);
  EXPECT_EQ(run.state.micro_batches, 10u);
  EXPECT_EQ(run.state.optimizer_steps, 2u);
  EXPECT_EQ(run.state.step_walls.size(), 2u);

  // 0 counts as 1: every batch steps.
  StepRun single;
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(single.batch(k, 3, 0).has_value());
  EXPECT_EQ(single.optimizer.step_t(), 3u);
  EXPECT_FALSE(single.state.pending);
}

TEST(TrainStep, DivergenceStop) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> losses;
    bool ends;
  };
  const Case cases[] = {
      {{kNaN, 150, kNaN}, true},         {{kNaN, kNaN, 1.0f, kNaN}, false},
      {{100.0f, 100.0f, 100.0f}, false},  // exactly 100 is not divergent
      {{kInf, kInf, kInf}, true},        {{-kInf, -kInf, -kInf}, false},
  };
  for (const auto& c : cases) {
    StepRun run;
    Status last;
    for (float v : c.losses) {
      last = run.loss(v);
      if (!last) break;
    }
    EXPECT_EQ(!last.has_value(), c.ends) << c.losses.size() << " losses, first " << c.losses[0];
    if (c.ends) {
      EXPECT_EQ(last.error().display(),
                "Fine-tune error: Training diverged: loss was NaN or >100 for 3 consecutive "
                "batches");
    }
  }
  // A diverged batch leaves the counter, the loss sum and the store alone.
  StepRun run;
  ASSERT_TRUE(run.loss(2.0f).has_value());
  ASSERT_TRUE(run.loss(kNaN).has_value());
  EXPECT_EQ(run.state.micro_batches, 1u);
  EXPECT_EQ(run.state.loss_sum, 2.0);
  EXPECT_EQ(run.trainer.divergence_run, 1u);
}

TEST(TrainStep, StepCheckpointsAtTheirInterval) {
  StepRun run;
  std::vector<std::uint64_t> written;
  StepContext context{
      run.optimizer, run.vars, run.progress, 10, 2, [&](std::uint64_t step) -> Status {
        written.push_back(step);
        return {};
      }};
  run.trainer.max_grad_norm = 0;
  for (int k = 1; k <= 5; ++k)
    ASSERT_TRUE(train_step(run.trainer, (run.theta * k).sum(), run.state, context).has_value());
  EXPECT_EQ(written, (std::vector<std::uint64_t>{2, 4}));
}

}  // namespace
}  // namespace tavro::fine_tune
