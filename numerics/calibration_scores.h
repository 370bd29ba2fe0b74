#pragma once

// Scoring rules for probabilistic forecasts of a numeric outcome: the
// probability integral transform of Gaussian forecasts, the negative
// log-likelihood under a Gaussian (given, or fitted to sample draws), the
// continuous ranked probability score of a Gaussian and of sample draws,
// and a calibration error over binned PIT values. Every sum runs in a fixed
// order, so results repeat bit for bit.

#include <cstdint>
#include <span>
#include <vector>

#include "numerics/numerics_error.h"

namespace tavro::numerics {

struct NormalDistribution {
  double mean = 0;
  double sd = 1;
};

// 0.5 * erfc((mean - x) / (sd * sqrt 2)); NaN in gives NaN.
double normal_cdf(NormalDistribution dist, double x);

[[nodiscard]] NumericsResult<std::vector<double>> pit_values(std::span<const double> means,
                                                             std::span<const double> sds,
                                                             std::span<const double> observations);
// Includes the 0.5 * ln(2 pi sigma^2) term: a metric, not an objective.
[[nodiscard]] NumericsResult<double> gaussian_nll(double observation, double mean, double sd);
[[nodiscard]] NumericsResult<double> sample_nll(std::span<const double> draws, double observation);
[[nodiscard]] NumericsResult<double> crps_gaussian(double observation, double mean, double sd);
// O(m log m) through the sorted draws.
[[nodiscard]] NumericsResult<double> crps_sample(std::span<const double> draws, double observation);
[[nodiscard]] NumericsResult<double> pit_calibration_error(std::span<const double> pit,
                                                           std::uint64_t bins);

}  // namespace tavro::numerics
