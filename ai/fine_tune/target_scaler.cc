#include "ai/fine_tune/target_scaler.h"

#include <cmath>

#include <fmt/format.h>

#include "ai/fine_tune/loss_step.h"

namespace tavro::fine_tune {

namespace {
constexpr double kStdFloor = 0.001;
}  // namespace

Result<TargetScaler> TargetScaler::fit(const at::Tensor& targets) {
  TAVRO_STEP(m, "scaler mean: ", targets.mean());
  TAVRO_STEP(m64, "scaler mean dtype: ", m.to(at::kDouble));
  auto mean = detail::tensor_step("scaler mean scalar: ", [&] { return m64.item<double>(); });
  if (!mean) return std::unexpected(std::move(mean.error()));
  TAVRO_STEP(c, "scaler centre: ", targets - *mean);
  TAVRO_STEP(s, "scaler sqr: ", at::square(c));
  TAVRO_STEP(v, "scaler var: ", s.mean());
  TAVRO_STEP(v64, "scaler var dtype: ", v.to(at::kDouble));
  auto var = detail::tensor_step("scaler var scalar: ", [&] { return v64.item<double>(); });
  if (!var) return std::unexpected(std::move(var.error()));
  const double root = std::sqrt(*var);
  // A variance that is no number floors too.
  const double sd = std::isnan(root) || root < kStdFloor ? kStdFloor : root;
  return TargetScaler{*mean, sd};
}

Result<at::Tensor> destandardize(const at::Tensor& head, double shift, double scale) {
  TAVRO_STEP(scaled, "destd scale: ", head * scale);
  TAVRO_STEP(shifted, "destd shift: ", scaled + shift);
  return shifted;
}

Result<at::Tensor> destandardize_gaussian_head(const at::Tensor& head, RegressionHeadForm form,
                                               double shift, double scale) {
  if (form != RegressionHeadForm::Gaussian) return destandardize(head, shift, scale);
  auto dims = head_dims("destandardize gaussian dims: ", head);
  if (!dims) return std::unexpected(std::move(dims.error()));
  if (dims->second != 2)
    return fail(TavroError::FineTune{fmt::format(
        "Gaussian head de-standardisation expects width 2 (mean, raw_std), got {}", dims->second)});
  TAVRO_STEP(mean_col, "destd mean narrow: ", head.narrow(1, 0, 1));
  TAVRO_STEP(raw_col, "destd scale narrow: ", head.narrow(1, 1, 1));
  auto moved = destandardize(mean_col, shift, scale);
  if (!moved) return std::unexpected(std::move(moved.error()));
  TAVRO_STEP(out, "destd gaussian cat: ", at::cat({*moved, raw_col}, 1));
  return out;
}

}  // namespace tavro::fine_tune

#undef TAVRO_STEP
