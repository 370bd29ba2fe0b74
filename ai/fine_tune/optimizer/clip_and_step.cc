#include "ai/fine_tune/optimizer/clip_and_step.h"

#include <cmath>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <torch/csrc/autograd/autograd.h>

#include "ai/fine_tune/tensor_step.h"
#include "ai/job/float_text.h"
#include "platform/telemetry/log.h"

namespace tavro::fine_tune {
namespace {

using detail::tensor_step;

constexpr std::string_view kTarget = "tavro_ai::fine_tune::optimizer";

}  // namespace

Result<ClipOutcome> GradClip::clip(const std::vector<TrainableVar>& vars, GradientStore& grads,
                                   double max_norm) {
  if (!std::isfinite(max_norm))
    return fail(TavroError::FineTune{
        fmt::format("GradClip: max_norm must be finite, got {}", job::float_text(max_norm))});
  if (max_norm <= 0) return ClipOutcome{ClipDisabled{}};
  at::NoGradGuard no_grad;
  at::Tensor total;
  for (const auto& var : vars) {
    const at::Tensor* g = grads.find(var);
    if (!g) continue;
    auto f32 = tensor_step("GradClip dtype: ", [&] { return g->to(at::kFloat); });
    if (!f32) return fail(std::move(f32.error()));
    auto sqr = tensor_step("GradClip sqr: ", [&] { return f32->mul(*f32); });
    if (!sqr) return fail(std::move(sqr.error()));
    auto sum = tensor_step("GradClip sum: ", [&] { return sqr->sum(); });
    if (!sum) return fail(std::move(sum.error()));
    if (!total.defined()) {
      total = std::move(*sum);
      continue;
    }
    auto acc = tensor_step("GradClip acc: ", [&] { return total.add(*sum); });
    if (!acc) return fail(std::move(acc.error()));
    total = std::move(*acc);
  }
  if (!total.defined()) return ClipOutcome{NoGradients{}};
  auto norm = tensor_step("GradClip sqrt: ", [&] { return total.sqrt(); });
  if (!norm) return fail(std::move(norm.error()));
  auto denom = tensor_step("GradClip denom: ", [&] { return norm->add(1e-6); });
  if (!denom) return fail(std::move(denom.error()));
  auto bound = tensor_step("GradClip max_norm const: ",
                           [&] { return at::full_like(*denom, static_cast<float>(max_norm)); });
  if (!bound) return fail(std::move(bound.error()));
  auto coef = tensor_step("GradClip coef: ", [&] { return bound->div(*denom); });
  if (!coef) return fail(std::move(coef.error()));
  auto clamped = tensor_step("GradClip clamp: ", [&] { return coef->clamp_max(1.0); });
  if (!clamped) return fail(std::move(clamped.error()));
  for (const auto& var : vars) {
    const at::Tensor* g = grads.find(var);
    if (!g) continue;
    const auto own = g->scalar_type();
    if (own == at::kFloat) {
      // The store's gradient is the step's own (a backward pass's or an
      // accumulation's result): scaling it in place spares a copy of every
      // gradient on every step.
      auto scaled = tensor_step("GradClip scale: ", [&] { return at::Tensor(*g).mul_(*clamped); });
      if (!scaled) return fail(std::move(scaled.error()));
      continue;
    }
    auto f32 = tensor_step("GradClip dtype (scale): ", [&] { return g->to(at::kFloat); });
    if (!f32) return fail(std::move(f32.error()));
    auto scaled = tensor_step("GradClip scale: ", [&] { return f32->mul_(*clamped); });
    if (!scaled) return fail(std::move(scaled.error()));
    auto back =
        tensor_step("GradClip dtype (scale, downconvert): ", [&] { return scaled->to(own); });
    if (!back) return fail(std::move(back.error()));
    grads.set(var, std::move(*back));
  }
  return ClipOutcome{Clipped{std::move(*norm)}};
}

Result<float> check_finite_norm(const at::Tensor& norm, std::uint64_t step) {
  auto value =
      tensor_step("GradClip norm read: ", [&] { return norm.to(at::kFloat).item<float>(); });
  if (!value) return fail(std::move(value.error()));
  if (!std::isfinite(*value))
    return fail(TavroError::FineTune{fmt::format(
        "GradClip: non-finite total gradient norm ({}) at optimizer step {} — refusing to train "
        "on it. (torch's clip_grad_norm_ default, error_if_nonfinite=False, would silently scale "
        "every gradient by a NaN/Inf coefficient here instead.)",
        job::float_text(*value), step)});
  return *value;
}

Status clip_and_step(AdamW& optimizer, const std::vector<TrainableVar>& vars, GradientStore& grads,
                     std::uint64_t check_every, double max_norm, StepDescriptor step) {
  auto outcome = GradClip::clip(vars, grads, max_norm);
  if (!outcome) return fail(std::move(outcome.error()));
  if (!vars.empty() && std::holds_alternative<NoGradients>(*outcome))
    log::warn(kTarget,
              "trainable variables were passed but none had a gradient at this optimizer step: "
              "either the step's loss legitimately routes through none of them, or the graph was "
              "detached, the adapter is all frozen or the gradient store was never filled; "
              "training proceeds, since the optimizer step over an empty gradient store is a "
              "no-op, and this line is the counted fact to investigate if it recurs unexpectedly",
              {{"step", step.number}, {"trainable_vars", vars.size()}});
  if (const auto* clipped = std::get_if<Clipped>(&*outcome);
      clipped && check_every != 0 &&
      (step.number == 1 || step.force || step.number % check_every == 0))
    if (auto norm = check_finite_norm(clipped->norm, step.number); !norm)
      return fail(std::move(norm.error()));
  if (auto st = optimizer.step(grads); !st)
    return fail(TavroError::FineTune{"Optimizer step: " + detail::inner_text(st.error())});
  return {};
}

Result<GradientStore> backward_into_store(const at::Tensor& loss,
                                          const std::vector<TrainableVar>& vars,
                                          std::string_view tag) {
  std::vector<TrainableVar> reaching;
  for (const auto& v : vars)
    if (v.requires_grad()) reaching.push_back(v);
  auto grads = tensor_step(tag, [&] {
    if (reaching.empty()) return std::vector<at::Tensor>{};
    return torch::autograd::grad({loss}, reaching, {}, /*retain_graph=*/false,
                                 /*create_graph=*/false, /*allow_unused=*/true);
  });
  if (!grads) return fail(std::move(grads.error()));
  GradientStore store;
  for (std::size_t i = 0; i < reaching.size(); ++i)
    if ((*grads)[i].defined()) store.set(reaching[i], std::move((*grads)[i]));
  return store;
}

Status backward_and_step(AdamW& optimizer, const std::vector<TrainableVar>& vars,
                         const at::Tensor& loss, bool force, double max_norm) {
  auto grads = backward_into_store(loss, vars, "Backward: ");
  if (!grads) return fail(std::move(grads.error()));
  return clip_and_step(optimizer, vars, *grads, 50, max_norm,
                       StepDescriptor{optimizer.step_t() + 1, force});
}

}  // namespace tavro::fine_tune
