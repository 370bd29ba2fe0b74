#pragma once

// Every optimizer update of a fine-tune: the gradients clipped to one global
// L2 norm, a warning when no variable received a gradient, a periodic refusal
// of a non-finite norm, then the AdamW update. Norm and coefficient stay on
// the device; the only read-back is the non-finite check, on step 1, every
// `check_every`-th step and a forced step. Every rank of a gang adds the
// squares in the same (canonical) order, so all compute the same norm.

#include <cstdint>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "ai/fine_tune/optimizer/adamw.h"
#include "ai/fine_tune/optimizer/gradient_store.h"
#include "base/tavro_error.h"

namespace tavro::fine_tune {

struct ClipDisabled {};
struct NoGradients {};
struct Clipped {
  at::Tensor norm;  // one-value f32 tensor on the device, before the 1e-6
};
using ClipOutcome = std::variant<ClipDisabled, NoGradients, Clipped>;

// The optimizer step about to be taken: its 1-based number, and whether the
// non-finite check must run on it whatever the cadence (the run's last step).
struct StepDescriptor {
  std::uint64_t number = 1;
  bool force = false;
};

struct GradClip {
  // A non-finite max_norm is refused; max_norm <= 0 disables clipping;
  // otherwise every present gradient is scaled by min(max_norm / (norm +
  // 1e-6), 1) in its own element type.
  [[nodiscard]] static Result<ClipOutcome> clip(const std::vector<TrainableVar>& vars,
                                                GradientStore& grads, double max_norm);
};

// The norm read to the host, refused when not finite.
[[nodiscard]] Result<float> check_finite_norm(const at::Tensor& norm, std::uint64_t step);

[[nodiscard]] Status clip_and_step(AdamW& optimizer, const std::vector<TrainableVar>& vars,
                                   GradientStore& grads, std::uint64_t check_every, double max_norm,
                                   StepDescriptor step);

// Backward from `loss` into a fresh store, then clip_and_step numbered by the
// optimizer's own count.
[[nodiscard]] Status backward_and_step(AdamW& optimizer, const std::vector<TrainableVar>& vars,
                                       const at::Tensor& loss, bool force, double max_norm);

// The gradients of `loss` for `vars` (absent for those it does not reach),
// under `tag` on failure.
[[nodiscard]] Result<GradientStore> backward_into_store(const at::Tensor& loss,
                                                        const std::vector<TrainableVar>& vars,
                                                        std::string_view tag);

}  // namespace tavro::fine_tune
