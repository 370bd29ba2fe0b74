#include "ai/fine_tune/regression_loss.h"

#include <fmt/format.h>

#include "ai/fine_tune/loss_step.h"

namespace tavro::fine_tune {

namespace {

constexpr double kSigmaFloor = 0.001;
constexpr double kNllHalf = 0.5;
constexpr double kInvSqrt2 = 0.7071067811865475;
constexpr double kCdfHalf = 0.5;
constexpr double kMinusHalf = -0.5;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kInvSqrtPi = 0.5641895835477563;
constexpr double kTauMinusOne = -1.0;

}  // namespace

Result<at::Tensor> softplus(const at::Tensor& x) {
  TAVRO_STEP(r, "softplus relu: ", at::relu(x));
  TAVRO_STEP(a, "softplus abs: ", at::abs(x));
  TAVRO_STEP(n, "softplus neg: ", at::neg(a));
  TAVRO_STEP(e, "softplus exp: ", at::exp(n));
  TAVRO_STEP(e1, "softplus add1: ", e + 1.0);
  TAVRO_STEP(l, "softplus log: ", at::log(e1));
  TAVRO_STEP(out, "softplus sum: ", r + l);
  return out;
}

Result<std::pair<at::Tensor, at::Tensor>> gaussian_head_params(const at::Tensor& head) {
  auto dims = head_dims("regression head dims: ", head);
  if (!dims) return std::unexpected(std::move(dims.error()));
  if (dims->second != 2)
    return fail(TavroError::FineTune{fmt::format(
        "Gaussian regression objective expects a 2-wide head (mean, raw_std), got width {}",
        dims->second)});
  TAVRO_STEP(mean_col, "gauss mean narrow: ", head.narrow(1, 0, 1));
  TAVRO_STEP(mean, "gauss mean squeeze: ", mean_col.squeeze(1));
  TAVRO_STEP(raw_col, "gauss raw narrow: ", head.narrow(1, 1, 1));
  TAVRO_STEP(raw, "gauss raw squeeze: ", raw_col.squeeze(1));
  auto spread = fine_tune::softplus(raw);
  if (!spread) return std::unexpected(std::move(spread.error()));
  TAVRO_STEP(sigma, "gauss sigma floor: ", *spread + kSigmaFloor);
  return std::pair{std::move(mean), std::move(sigma)};
}

Result<at::Tensor> gaussian_nll_loss(const at::Tensor& head, const at::Tensor& targets,
                                     double beta) {
  auto params = gaussian_head_params(head);
  if (!params) return std::unexpected(std::move(params.error()));
  const auto& [mu, sigma] = *params;
  TAVRO_STEP(var, "nll var: ", at::square(sigma));
  TAVRO_STEP(r, "nll resid: ", mu - targets);
  TAVRO_STEP(r2, "nll resid sqr: ", at::square(r));
  TAVRO_STEP(log_var, "nll log var: ", at::log(var));
  TAVRO_STEP(q, "nll quad: ", r2 / var);
  TAVRO_STEP(sum, "nll add: ", log_var + q);
  TAVRO_STEP(nll, "nll half: ", sum * kNllHalf);
  if (beta == 0.0) {
    TAVRO_STEP(loss, "nll mean: ", nll.mean());
    return loss;
  }
  TAVRO_STEP(w, "beta-nll pow: ", at::pow(var, beta).detach());
  TAVRO_STEP(weighted, "beta-nll weight: ", nll * w);
  TAVRO_STEP(loss, "beta-nll mean: ", weighted.mean());
  return loss;
}

Result<at::Tensor> crps_loss(const at::Tensor& head, const at::Tensor& targets) {
  auto params = gaussian_head_params(head);
  if (!params) return std::unexpected(std::move(params.error()));
  const auto& [mu, sigma] = *params;
  TAVRO_STEP(r, "crps resid: ", mu - targets);
  TAVRO_STEP(z, "crps z: ", r / sigma);
  TAVRO_STEP(arg, "crps erf arg: ", z * kInvSqrt2);
  TAVRO_STEP(erf, "crps erf: ", at::erf(arg));
  TAVRO_STEP(cdf1, "crps cdf add: ", erf + 1.0);
  TAVRO_STEP(cdf, "crps cdf half: ", cdf1 * kCdfHalf);
  TAVRO_STEP(z2, "crps z2: ", at::square(z));
  TAVRO_STEP(z2h, "crps z2 half: ", z2 * kMinusHalf);
  TAVRO_STEP(ex, "crps exp: ", at::exp(z2h));
  TAVRO_STEP(pdf, "crps pdf: ", ex * kInvSqrt2Pi);
  TAVRO_STEP(cdf2, "crps 2cdf: ", cdf * 2.0);
  TAVRO_STEP(cdf2m1, "crps 2cdf-1: ", cdf2 - 1.0);
  TAVRO_STEP(term_z, "crps term_z: ", z * cdf2m1);
  TAVRO_STEP(pdf2, "crps 2pdf: ", pdf * 2.0);
  TAVRO_STEP(bracket_add, "crps bracket add: ", term_z + pdf2);
  TAVRO_STEP(bracket, "crps bracket sub: ", bracket_add - kInvSqrtPi);
  TAVRO_STEP(crps, "crps scale: ", sigma * bracket);
  TAVRO_STEP(loss, "crps mean: ", crps.mean());
  return loss;
}

Result<at::Tensor> pinball_loss(const at::Tensor& head, const at::Tensor& targets,
                                const std::vector<double>& levels) {
  auto dims = head_dims("pinball head dims: ", head);
  if (!dims) return std::unexpected(std::move(dims.error()));
  const auto width = dims->second;
  const auto count = static_cast<std::int64_t>(levels.size());
  if (count != width)
    return fail(TavroError::FineTune{fmt::format(
        "pinball head width {} does not match {} declared quantile levels", width, count)});
  if (count == 0)
    return fail(TavroError::FineTune{"pinball loss requires at least one quantile level"});
  at::Tensor total;
  for (std::int64_t i = 0; i < count; ++i) {
    const double tau = levels[static_cast<std::size_t>(i)];
    TAVRO_STEP(col, "pinball narrow: ", head.narrow(1, i, 1));
    TAVRO_STEP(q, "pinball squeeze: ", col.squeeze(1));
    TAVRO_STEP(u, "pinball err: ", targets - q);
    TAVRO_STEP(lo, "pinball lo: ", u * tau);
    TAVRO_STEP(hi, "pinball hi: ", u * (tau + kTauMinusOne));
    TAVRO_STEP(rho, "pinball max: ", at::maximum(lo, hi));
    TAVRO_STEP(level, "pinball mean: ", rho.mean());
    if (i == 0) {
      total = std::move(level);
    } else {
      TAVRO_STEP(next, "pinball sum: ", total + level);
      total = std::move(next);
    }
  }
  if (count == 1) return total;
  TAVRO_STEP(left, "noncross left: ", head.narrow(1, 0, count - 1));
  TAVRO_STEP(right, "noncross right: ", head.narrow(1, 1, count - 1));
  TAVRO_STEP(gap, "noncross gap: ", left - right);
  TAVRO_STEP(zero, "noncross zero: ", at::zeros_like(gap));
  TAVRO_STEP(over, "noncross relu: ", at::maximum(gap, zero));
  TAVRO_STEP(pen, "noncross mean: ", over.mean());
  TAVRO_STEP(loss, "pinball + penalty: ", total + pen);
  return loss;
}

}  // namespace tavro::fine_tune

#undef TAVRO_STEP
