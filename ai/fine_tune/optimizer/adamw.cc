#include "ai/fine_tune/optimizer/adamw.h"

#include <stdexcept>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/fine_tune/tensor_step.h"
#include "kernels/ops/ops.h"

namespace tavro::fine_tune {

Result<AdamW> AdamW::make(const std::vector<TrainableVar>& vars, AdamwSettings settings) {
  AdamW out;
  out.settings_ = settings;
  for (const auto& var : vars) {
    if (!at::isFloatingType(var.scalar_type())) continue;
    auto zeros = detail::tensor_step("", [&] {
      at::NoGradGuard no_grad;
      return std::pair{at::zeros_like(var, at::MemoryFormat::Contiguous),
                       at::zeros_like(var, at::MemoryFormat::Contiguous)};
    });
    if (!zeros) return fail(std::move(zeros.error()));
    out.params_.push_back({var, std::move(zeros->first), std::move(zeros->second)});
    out.vars_.push_back(var);
  }
  return out;
}

Status AdamW::step(const GradientStore& grads) {
  ++step_t_;
  const kernels::AdamwHyper hyper{settings_.beta1, settings_.beta2, settings_.learning_rate,
                                  settings_.weight_decay, settings_.eps};
  for (auto& p : params_) {
    const at::Tensor* g = grads.find(p.theta);
    if (!g || !g->defined()) continue;
    // The kernel's own predicate walk and admission decide fused or eager.
    if (auto st = kernels::adamw_step(p.theta, p.m, p.v, *g, step_t_, hyper); !st) return st;
  }
  return {};
}

Status AdamW::load_state(const std::vector<std::pair<at::Tensor, at::Tensor>>& moments,
                         std::uint64_t step_t) {
  if (moments.size() != params_.size())
    return fail(TavroError::FineTune{fmt::format(
        "AdamW::load_state: {} moment pairs for {} parameters", moments.size(), params_.size())});
  for (std::size_t i = 0; i < params_.size(); ++i) {
    auto copied = detail::tensor_step("", [&] {
      at::NoGradGuard no_grad;
      const auto& [m, v] = moments[i];
      if (m.sizes() != params_[i].m.sizes() || m.scalar_type() != params_[i].m.scalar_type() ||
          m.device() != params_[i].m.device() || v.sizes() != params_[i].v.sizes() ||
          v.scalar_type() != params_[i].v.scalar_type() || v.device() != params_[i].v.device())
        throw std::invalid_argument(
            fmt::format("moment pair {} does not match its parameter (shape [{}], {}, {})", i,
                        fmt::join(params_[i].m.sizes(), ", "),
                        c10::toString(params_[i].m.scalar_type()), params_[i].m.device().str()));
      params_[i].m.copy_(m);
      params_[i].v.copy_(v);
    });
    if (!copied) return fail(std::move(copied.error()));
  }
  step_t_ = step_t;
  return {};
}

Result<AdamwSnapshot> AdamW::state_snapshot() const {
  AdamwSnapshot out;
  out.step_t = step_t_;
  for (const auto& p : params_) {
    auto pair = detail::tensor_step("", [&] { return std::pair{p.m.clone(), p.v.clone()}; });
    if (!pair) return fail(std::move(pair.error()));
    out.moments.push_back(std::move(*pair));
  }
  return out;
}

}  // namespace tavro::fine_tune
