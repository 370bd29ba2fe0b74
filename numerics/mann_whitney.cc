#include "numerics/mann_whitney.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "numerics/calibration_scores.h"
#include "numerics/total_order.h"

namespace tavro::numerics {

NumericsResult<MannWhitneyResult> mann_whitney_u(std::span<const double> x,
                                                 std::span<const double> y) {
  const std::size_t n1 = x.size();
  const std::size_t n2 = y.size();
  if (n1 == 0 || n2 == 0) return refuse("Mann-Whitney U requires non-empty samples");
  for (double v : x)
    if (std::isnan(v)) return refuse("Mann-Whitney U requires non-NaN samples");
  for (double v : y)
    if (std::isnan(v)) return refuse("Mann-Whitney U requires non-NaN samples");
  const std::size_t total = n1 + n2;
  std::vector<std::pair<double, bool>> pairs;
  pairs.reserve(total);
  for (double v : x) pairs.emplace_back(v, false);
  for (double v : y) pairs.emplace_back(v, true);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  });
  double r1 = 0;
  double ties = 0;
  for (std::size_t i = 0; i < total;) {
    std::size_t j = i + 1;
    // By value, so -0 and +0 tie although the sort keeps them apart.
    while (j < total && pairs[j].first == pairs[i].first) ++j;
    const double rank = static_cast<double>(i + 1 + j) / 2;
    for (std::size_t k = i; k < j; ++k)
      if (!pairs[k].second) r1 += rank;
    const auto t = static_cast<double>(j - i);
    if (j - i >= 2) ties += t * t * t - t;
    i = j;
  }
  const auto d1 = static_cast<double>(n1);
  const auto d2 = static_cast<double>(n2);
  const auto dn = static_cast<double>(total);
  const double u1 = r1 - d1 * (d1 + 1) / 2;
  const double u = std::min(u1, d1 * d2 - u1);
  const double var =
      d1 * d2 / 12 * ((dn + 1) - ties / std::max(dn * (dn - 1), 2.220446049250313e-16));
  if (var <= 0) return MannWhitneyResult{u, 1.0};
  const double z = std::fabs((u - d1 * d2 / 2) / std::sqrt(var));
  const double p = std::clamp(2 * (1 - normal_cdf({}, z)), 0.0, 1.0);
  return MannWhitneyResult{u, p};
}

}  // namespace tavro::numerics
