#pragma once

// The two-sided Mann-Whitney U test with average ranks for ties and the
// normal approximation (no continuity correction).

#include <span>

#include "numerics/numerics_error.h"

namespace tavro::numerics {

struct MannWhitneyResult {
  double statistic = 0;  // the smaller U
  double p_value = 1;
};

// Infinities are ranked; NaN is refused.
[[nodiscard]] NumericsResult<MannWhitneyResult> mann_whitney_u(std::span<const double> x,
                                                               std::span<const double> y);

}  // namespace tavro::numerics
