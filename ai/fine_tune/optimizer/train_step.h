#pragma once

// One micro-batch of training: back-propagate its loss (divided by its
// accumulation window), agree across the gang whether it diverged, merge its
// gradients, and at the end of every window reduce them across the gang and
// take one clipped optimizer step at the scheduled learning rate. A loss that
// is NaN or above 100 for three micro-batches in a row ends the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <ATen/core/Tensor.h>

#include "ai/fine_tune/collective/collective.h"
#include "ai/fine_tune/optimizer/adamw.h"
#include "ai/fine_tune/optimizer/gradient_store.h"
#include "ai/job/training_config.h"
#include "base/tavro_error.h"

namespace tavro::fine_tune {

struct LrScheduleSettings {
  double learning_rate = 0;  // the base rate
  job::Warmup warmup;
  job::LrSchedule schedule = job::LrSchedule::Constant;
  bool zero_rate = false;  // every step's rate is 0
};

// The rate of optimizer step `step` (0-based) of a run of `total` steps:
// linear warm-up from 0, then constant, cosine or linear decay, floored at 0.
double lr_at(const LrScheduleSettings& settings, std::uint64_t step, std::uint64_t total);

// What the step reads and keeps of the trainer for the whole run.
struct StepTrainer {
  LrScheduleSettings schedule;
  std::uint64_t gradient_accumulation_steps = 1;  // 0 counts as 1
  double max_grad_norm = 1.0;
  std::shared_ptr<Collective> collective = shared_noop_collective();
  // Consecutive diverged micro-batches; spans epochs.
  std::uint64_t divergence_run = 0;
  // Total time spent writing step checkpoints.
  std::chrono::nanoseconds checkpoint_time{0};
};

// The caller's per-epoch state, updated here.
struct EpochStepState {
  std::uint64_t micro_batches = 0;
  double loss_sum = 0;
  GradientStore grads;
  std::vector<double> step_walls;  // seconds per optimizer step
  std::chrono::steady_clock::time_point last_step = std::chrono::steady_clock::now();
  bool pending = false;               // gradients merged but not yet stepped
  std::uint64_t optimizer_steps = 0;  // across the run
};

// The run's plan, with the one-shot force of a step past the planned end.
struct RunProgress {
  std::uint64_t planned_total = 0;
  bool force_once = true;
};

struct StepContext {
  AdamW& optimizer;
  const std::vector<TrainableVar>& vars;  // canonical order
  RunProgress& progress;
  std::uint64_t epoch_micro_batches = 0;
  std::uint64_t checkpoint_interval = 0;  // optimizer steps; 0 disables
  // Writes the step checkpoint of the given step count.
  std::function<Status(std::uint64_t)> write_step_checkpoint;
};

[[nodiscard]] Status train_step(StepTrainer& trainer, const at::Tensor& loss, EpochStepState& state,
                                const StepContext& context);

}  // namespace tavro::fine_tune
