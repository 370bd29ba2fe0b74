#include "numerics/calibration_scores.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/total_order.h"

namespace tavro::numerics {

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSqrtTwoPi = 2.5066282746310007;
constexpr double kInvSqrtPi = 0.5641895835477563;
}  // namespace

double normal_cdf(NormalDistribution dist, double x) {
  const double a = (dist.mean - x) / (dist.sd * kSqrt2);
  if (std::isnan(a)) return a;
  if (a >= std::numeric_limits<double>::infinity()) return 0;
  if (a <= -std::numeric_limits<double>::infinity()) return 1;
  return 0.5 * std::erfc(a);
}

NumericsResult<double> gaussian_nll(double observation, double mean, double sd) {
  if (!is_finite_bits(observation) || !is_finite_bits(mean) || !is_finite_bits(sd))
    return refuse("gaussian_nll requires finite arguments");
  if (sd <= 0) return refuse("gaussian_nll requires a positive standard deviation");
  const double v = sd * sd;
  const double d = observation - mean;
  return d * d / (v + v) + 0.5 * std::log(kTwoPi * v);
}

NumericsResult<double> sample_nll(std::span<const double> draws, double observation) {
  const std::size_t m = draws.size();
  if (m < 2) return refuse("sample_nll requires at least two draws");
  if (!is_finite_bits(observation)) return refuse("sample_nll requires a finite observation");
  double sum = 0;
  for (double x : draws) sum += x;
  const double mean = sum / static_cast<double>(m);
  double squares = 0;
  for (double x : draws) squares += (x - mean) * (x - mean);
  const double var = squares / static_cast<double>(m - 1);
  if (var <= 0) return refuse("sample_nll requires draws with non-zero spread");
  return gaussian_nll(observation, mean, std::sqrt(var));
}

NumericsResult<double> crps_gaussian(double observation, double mean, double sd) {
  if (!is_finite_bits(observation) || !is_finite_bits(mean) || !is_finite_bits(sd))
    return refuse("crps_gaussian requires finite arguments");
  if (sd <= 0) return refuse("crps_gaussian requires a positive standard deviation");
  const double z = (observation - mean) / sd;
  const double cdf = normal_cdf({}, z);
  const double pdf = std::exp(-0.5 * z * z) / kSqrtTwoPi;
  return sd * (2 * pdf + (2 * cdf - 1) * z - kInvSqrtPi);
}

NumericsResult<double> crps_sample(std::span<const double> draws, double observation) {
  const std::size_t m = draws.size();
  if (m == 0) return refuse("crps_sample requires at least one draw");
  if (!is_finite_bits(observation)) return refuse("crps_sample requires a finite observation");
  for (double x : draws)
    if (!is_finite_bits(x)) return refuse("crps_sample requires finite draws");
  double t1 = 0;
  for (double x : draws) t1 += std::fabs(x - observation);
  t1 /= static_cast<double>(m);
  std::vector<double> sorted(draws.begin(), draws.end());
  sort_total_order(sorted);
  double t2 = 0;
  const auto mi = static_cast<std::int64_t>(m);
  for (std::int64_t i = 0; i < mi; ++i)
    t2 += static_cast<double>(2 * i - mi + 1) * sorted[static_cast<std::size_t>(i)];
  const auto m2 = static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(m);
  return t1 - t2 / static_cast<double>(m2);
}

NumericsResult<std::vector<double>> pit_values(std::span<const double> means,
                                               std::span<const double> sds,
                                               std::span<const double> observations) {
  const std::size_t n = means.size();
  if (sds.size() != n)
    return std::unexpected(NumericsError{NumericsError::DimensionMismatch{n, sds.size()}});
  if (observations.size() != n)
    return std::unexpected(NumericsError{NumericsError::DimensionMismatch{n, observations.size()}});
  if (n == 0) return refuse("pit_values requires at least one forecast");
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (sds[i] <= 0) return refuse("pit_values requires positive standard deviations");
    out.push_back(normal_cdf({}, (observations[i] - means[i]) / sds[i]));
  }
  return out;
}

NumericsResult<double> pit_calibration_error(std::span<const double> pit, std::uint64_t bins) {
  const std::uint64_t n = pit.size();
  if (n == 0) return refuse("pit_calibration_error requires at least one PIT value");
  if (bins == 0) return refuse("pit_calibration_error requires at least one bin");
  for (double p : pit)
    if (!(p >= 0 && p <= 1)) return refuse("PIT values must lie in [0, 1]");
  std::vector<double> sorted(pit.begin(), pit.end());
  sort_total_order(sorted);
  const std::uint64_t k = std::min(n, bins);
  const auto nd = static_cast<double>(n);
  double total = 0;
  for (std::uint64_t j = 0; j < k; ++j) {
    const std::uint64_t lo = n * j / k;
    const std::uint64_t hi = n * (j + 1) / k;
    if (hi == lo) continue;
    const std::uint64_t len = hi - lo;
    const auto ld = static_cast<double>(len);
    double sum = 0;
    for (std::uint64_t i = lo; i < hi; ++i) sum += sorted[i];
    const double mean = sum / ld;
    const double expected = static_cast<double>(hi + lo) / (2 * nd);
    const double floor = std::sqrt((1 - mean) * mean / ld);
    total += (ld / nd) * std::max(std::fabs(mean - expected) - floor, 0.0);
  }
  return total;
}

}  // namespace tavro::numerics
