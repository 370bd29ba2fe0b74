#pragma once

// The training objectives of a regression head that predicts a
// distribution of the standardized target per row: the Gaussian negative
// log-likelihood (optionally beta-weighted), the closed-form CRPS of a
// Gaussian, and the pinball loss over quantile levels with a penalty on
// crossing quantiles. Each is a chain of tensor operations on the inputs'
// device, differentiable, and returns a rank-0 tensor. The NLL leaves out
// the constant log(2 pi) term: it is an objective, not the reported metric.

#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/tavro_error.h"

namespace tavro::fine_tune {

// relu(x) + log(exp(-|x|) + 1): log(1 + e^x) without overflow.
[[nodiscard]] Result<at::Tensor> softplus(const at::Tensor& x);

// A [N, 2] head (mean, raw_std) as mean [N] and sigma = softplus(raw) +
// 0.001 [N], so sigma never reaches 0.
[[nodiscard]] Result<std::pair<at::Tensor, at::Tensor>> gaussian_head_params(
    const at::Tensor& head);

// beta 0 (either sign): the mean NLL; otherwise each row's NLL weighted by
// var^beta, with no gradient through the weight.
[[nodiscard]] Result<at::Tensor> gaussian_nll_loss(const at::Tensor& head,
                                                   const at::Tensor& targets, double beta);
[[nodiscard]] Result<at::Tensor> crps_loss(const at::Tensor& head, const at::Tensor& targets);
// Column j of the [N, L] head predicts level j; the level losses are
// summed, and a prediction above the next level's is charged.
[[nodiscard]] Result<at::Tensor> pinball_loss(const at::Tensor& head, const at::Tensor& targets,
                                              const std::vector<double>& levels);

}  // namespace tavro::fine_tune
