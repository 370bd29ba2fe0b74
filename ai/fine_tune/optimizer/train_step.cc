#include "ai/fine_tune/optimizer/train_step.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <ATen/ATen.h>

#include "ai/fine_tune/optimizer/accumulation.h"
#include "ai/fine_tune/optimizer/clip_and_step.h"
#include "ai/fine_tune/tensor_step.h"

namespace tavro::fine_tune {
namespace {

using detail::tensor_step;

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

double lr_at(const LrScheduleSettings& s, std::uint64_t step, std::uint64_t total) {
  if (s.zero_rate) return 0;
  const std::uint64_t w =
      s.warmup.kind == job::Warmup::Kind::Steps
          ? s.warmup.steps
          : saturating_u64(std::ceil(static_cast<double>(total) * s.warmup.fraction));
  if (step < w) return s.learning_rate * static_cast<double>(step) / static_cast<double>(w);
  const double d = total > w ? static_cast<double>(total - w) : 1.0;
  const double p = std::min(1.0, static_cast<double>(step - w) / d);
  double rate = s.learning_rate;
  switch (s.schedule) {
    case job::LrSchedule::Constant: break;
    case job::LrSchedule::CosineDecay:
      rate = s.learning_rate * 0.5 * (1.0 + std::cos(std::numbers::pi * p));
      break;
    case job::LrSchedule::LinearDecay: rate = s.learning_rate * (1.0 - p); break;
  }
  return std::max(rate, 0.0);
}

Status train_step(StepTrainer& trainer, const at::Tensor& loss, EpochStepState& state,
                  const StepContext& context) {
  auto f32 = tensor_step("Loss dtype cast: ", [&] {
    return loss.scalar_type() == at::kFloat ? loss : loss.to(at::kFloat);
  });
  if (!f32) return fail(std::move(f32.error()));

  const std::uint64_t window = std::max<std::uint64_t>(trainer.gradient_accumulation_steps, 1);
  const std::uint64_t k = state.micro_batches + 1;
  const std::uint64_t n = context.epoch_micro_batches;
  const std::uint64_t r = n % window;
  const std::uint64_t divisor = (r != 0 && k > n - r) ? r : window;
  auto scaled = tensor_step("Loss scale: ", [&] { return f32->div(static_cast<double>(divisor)); });
  if (!scaled) return fail(std::move(scaled.error()));
  auto batch_grads = backward_into_store(*scaled, context.vars, "Backward: ");
  if (!batch_grads) return fail(std::move(batch_grads.error()));
  auto value = tensor_step("Loss scalar: ", [&] { return f32->item<float>(); });
  if (!value) return fail(std::move(value.error()));

  const bool local_diverged = std::isnan(*value) || *value > 100.0f;
  auto agreed = trainer.collective->all_reduce_max_flags(local_diverged ? 1u : 0u);
  if (!agreed) return fail(std::move(agreed.error()));
  if ((*agreed & 1u) != 0) {
    if (++trainer.divergence_run > 2)
      return fail(TavroError::FineTune{
          "Training diverged: loss was NaN or >100 for 3 consecutive batches"});
    return {};
  }
  trainer.divergence_run = 0;
  state.loss_sum += static_cast<double>(*value);
  state.micro_batches = k;
  if (auto st = accumulate_gradients(state.grads, std::move(*batch_grads), context.vars); !st)
    return st;
  state.pending = true;
  if (k % window != 0) return {};

  context.optimizer.set_learning_rate(
      lr_at(trainer.schedule, state.optimizer_steps, context.progress.planned_total));
  bool force = false;
  if (state.optimizer_steps + 1 == context.progress.planned_total) {
    force = true;
  } else if (state.optimizer_steps + 1 > context.progress.planned_total &&
             context.progress.force_once) {
    context.progress.force_once = false;
    force = true;
  }
  if (auto st = canonical_reduce(*trainer.collective, context.vars, state.grads); !st) return st;
  if (auto st =
          clip_and_step(context.optimizer, context.vars, state.grads, 50, trainer.max_grad_norm,
                        StepDescriptor{state.optimizer_steps + 1, force});
      !st)
    return st;
  state.grads = GradientStore{};
  state.pending = false;
  ++state.optimizer_steps;
  const auto now = std::chrono::steady_clock::now();
  state.step_walls.push_back(seconds(now - state.last_step));
  state.last_step = now;
  if (context.checkpoint_interval != 0 &&
      state.optimizer_steps % context.checkpoint_interval == 0 && context.write_step_checkpoint) {
    const auto started = std::chrono::steady_clock::now();
    if (auto st = context.write_step_checkpoint(state.optimizer_steps); !st) return st;
    trainer.checkpoint_time += std::chrono::steady_clock::now() - started;
    state.last_step = std::chrono::steady_clock::now();
  }
  return {};
}

}  // namespace tavro::fine_tune
