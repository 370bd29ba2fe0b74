#pragma once

// Regression heads train on standardized targets. The scaler summarizes the
// training split's targets (mean and population standard deviation, the
// latter never below 0.001 so constant targets standardize to 0), and the
// de-standardisations bring a head's output back to target units.

#include <ATen/core/Tensor.h>

#include "base/tavro_error.h"

namespace tavro::fine_tune {

struct TargetScaler {
  double mean = 0;
  double std = 1;  // >= 0.001

  [[nodiscard]] static Result<TargetScaler> fit(const at::Tensor& targets);
};

// The form of a regression head's output.
enum class RegressionHeadForm { Gaussian, Quantile };

// head * scale + shift, every column alike (a quantile head's columns are
// all in standardized target units).
[[nodiscard]] Result<at::Tensor> destandardize(const at::Tensor& head, double shift, double scale);
// A Gaussian [N, 2] head moves its mean column only: the raw spread stays
// raw, for the caller to turn into a deviation. Other forms: destandardize.
[[nodiscard]] Result<at::Tensor> destandardize_gaussian_head(const at::Tensor& head,
                                                             RegressionHeadForm form, double shift,
                                                             double scale);

}  // namespace tavro::fine_tune
