#pragma once

// The optimizer of a fine-tune: AdamW with decoupled weight decay and one
// global step counter `step_t`. Per step, per parameter with a gradient, in
// the order given at construction:
//   m' = m b1 + g (1 - b1);  v' = v b2 + g^2 (1 - b2)
//   theta' = theta (1 - lr wd) - lr (m' / (1 - b1^t)) / (sqrt(v' / (1 - b2^t)) + eps)
// so weight decay multiplies the parameter before the Adam term comes off and
// eps is added after the root. Each parameter is updated by the fused kernel
// where kernel admission allows it and by the eager composition otherwise;
// the two give the same bits. The moments are the optimizer's own tensors;
// theta is the model's variable, updated in place.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "ai/fine_tune/optimizer/gradient_store.h"
#include "base/tavro_error.h"

namespace tavro::fine_tune {

struct AdamwSettings {
  double learning_rate = 0;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double eps = 1e-8;
  double weight_decay = 0;
};

struct AdamwSnapshot {
  std::vector<std::pair<at::Tensor, at::Tensor>> moments;  // (m, v) per parameter
  std::uint64_t step_t = 0;
};

class AdamW {
 public:
  // Variables whose element type is not floating point are left out; each
  // other one gets two zero moments of its shape, type and device.
  [[nodiscard]] static Result<AdamW> make(const std::vector<TrainableVar>& vars,
                                          AdamwSettings settings);

  // step_t += 1, then the update of every parameter the store has a gradient
  // for; the others (and their moments) are left as they are. A failure ends
  // the step: earlier parameters keep their update.
  [[nodiscard]] Status step(const GradientStore& grads);

  // One (m, v) pair per parameter in order; step_t is set only once every
  // pair is in. A wrong pair count changes nothing.
  [[nodiscard]] Status load_state(const std::vector<std::pair<at::Tensor, at::Tensor>>& moments,
                                  std::uint64_t step_t);
  // Independent copies of the moments, with step_t.
  [[nodiscard]] Result<AdamwSnapshot> state_snapshot() const;

  std::size_t size() const { return params_.size(); }
  const std::vector<TrainableVar>& parameters() const { return vars_; }
  std::uint64_t step_t() const { return step_t_; }
  double learning_rate() const { return settings_.learning_rate; }
  void set_learning_rate(double lr) { settings_.learning_rate = lr; }

 private:
  struct Param {
    TrainableVar theta;
    at::Tensor m;
    at::Tensor v;
  };
  std::vector<Param> params_;
  std::vector<TrainableVar> vars_;
  std::uint64_t step_t_ = 0;
  AdamwSettings settings_;
};

}  // namespace tavro::fine_tune
