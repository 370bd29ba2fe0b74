#include "numerics/calibration_scores.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/mann_whitney.h"
#include "numerics/testing/python_reference.h"

namespace tavro::numerics {
namespace {

using testing::hex_list;
using testing::parse_hex_list;
using testing::run_python;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string refusal(const NumericsResult<double>& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST(CalibrationScores, FiguresOfTheScoringRules) {
  EXPECT_NEAR(*crps_gaussian(0, 0, 1), 0.233695, 1e-6);
  EXPECT_NEAR(*gaussian_nll(0, 0, 1), 0.918939, 1e-6);
  const double draws[] = {1, 2, 3};
  EXPECT_NEAR(*crps_sample(draws, 2), 2.0 / 3 - 4.0 / 9, 1e-15);
  const double one[] = {4.5};
  EXPECT_EQ(*crps_sample(one, 1.25), 3.25);
  EXPECT_EQ(normal_cdf({}, -kInf), 0);
  EXPECT_EQ(normal_cdf({}, 0), 0.5);
  EXPECT_EQ(normal_cdf({}, kInf), 1);
  EXPECT_TRUE(std::isnan(normal_cdf({}, kNaN)));

  const double bins_a[] = {0, 0, 1, 1};
  EXPECT_DOUBLE_EQ(*pit_calibration_error(bins_a, 2), 0.25);
  const double halves[] = {0.5, 0.5, 0.5, 0.5};
  EXPECT_EQ(*pit_calibration_error(halves, 2), 0);
  // Ten bins over four values are four bins of one: each has a zero floor
  // at 0 or 1, so the gaps count in full.
  const double four[] = {0, 0, 1, 1};
  EXPECT_DOUBLE_EQ(*pit_calibration_error(four, 10), 0.25 * (0.125 + 0.375 + 0.375 + 0.125));
  const double edges[] = {0, 1};
  EXPECT_TRUE(pit_calibration_error(edges, 10).has_value());
}

TEST(CalibrationScores, RefusalsInCheckOrder) {
  const double two_equal[] = {3, 3};
  const double one[] = {1};
  const double bad_draws[] = {1, kInf, kNaN};
  const double outside[] = {0.2, 1.0000001};
  const double nan_pit[] = {kNaN};
  struct Case {
    const char* name;
    std::function<NumericsResult<double>()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nll non-finite before sd", [] { return gaussian_nll(kNaN, 0, -1); },
       "invalid input: gaussian_nll requires finite arguments"},
      {"nll sd", [] { return gaussian_nll(0, 0, 0); },
       "invalid input: gaussian_nll requires a positive standard deviation"},
      {"sample count before observation", [&] { return sample_nll(one, kNaN); },
       "invalid input: sample_nll requires at least two draws"},
      {"sample observation", [&] { return sample_nll(two_equal, kInf); },
       "invalid input: sample_nll requires a finite observation"},
      {"sample spread", [&] { return sample_nll(two_equal, 0); },
       "invalid input: sample_nll requires draws with non-zero spread"},
      {"sample non-finite draws", [&] { return sample_nll(bad_draws, 0); },
       "invalid input: gaussian_nll requires finite arguments"},
      {"crps non-finite", [] { return crps_gaussian(0, kInf, 1); },
       "invalid input: crps_gaussian requires finite arguments"},
      {"crps sd", [] { return crps_gaussian(0, 0, -2); },
       "invalid input: crps_gaussian requires a positive standard deviation"},
      {"crps_sample empty", [] { return crps_sample({}, kNaN); },
       "invalid input: crps_sample requires at least one draw"},
      {"crps_sample observation", [&] { return crps_sample(bad_draws, kNaN); },
       "invalid input: crps_sample requires a finite observation"},
      {"crps_sample draws", [&] { return crps_sample(bad_draws, 0); },
       "invalid input: crps_sample requires finite draws"},
      {"ece empty", [] { return pit_calibration_error({}, 0); },
       "invalid input: pit_calibration_error requires at least one PIT value"},
      {"ece bins", [&] { return pit_calibration_error(outside, 0); },
       "invalid input: pit_calibration_error requires at least one bin"},
      {"ece outside", [&] { return pit_calibration_error(outside, 10); },
       "invalid input: PIT values must lie in [0, 1]"},
      {"ece nan", [&] { return pit_calibration_error(nan_pit, 10); },
       "invalid input: PIT values must lie in [0, 1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call()), c.want) << c.name;
}

TEST(CalibrationScores, PitValuesLengthsThenEmptinessThenDeviations) {
  const double two[] = {1, 2};
  auto r = pit_values({}, two, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "dimension mismatch: expected 0, got 2");
  r = pit_values(two, two, std::span<const double>(two, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "dimension mismatch: expected 2, got 1");
  r = pit_values({}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: pit_values requires at least one forecast");
  const double sds[] = {1, 0};
  r = pit_values(two, sds, two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: pit_values requires positive standard deviations");
  const double means[] = {0, 1}, ones[] = {1, 2}, obs[] = {0, 3};
  r = pit_values(means, ones, obs);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0.5);
  EXPECT_EQ((*r)[1], normal_cdf({}, 1));
}

// ULP distance between two finite doubles of the same sign.
std::int64_t ulps(double a, double b) {
  const auto ia = std::bit_cast<std::int64_t>(a);
  const auto ib = std::bit_cast<std::int64_t>(b);
  return ia > ib ? ia - ib : ib - ia;
}

TEST(CalibrationScores, NormalCdfMatchesPythonErfcIntoBothTails) {
  std::vector<double> xs;
  for (double x = -38; x <= 9; x += 0.0625) xs.push_back(x);
  for (double x : {-37.5, -20.3, -8.1, -1e-12, 1e-300, 0.3, 5.55, 8.25}) xs.push_back(x);
  const auto got = parse_hex_list(run_python(R"(
import math, sys
xs = [float.fromhex(w) for w in open(sys.argv[1]).read().split()]
print(' '.join((0.5 * math.erfc((0.0 - x) / (1.0 * 1.4142135623730951))).hex() for x in xs))
)",
                                             hex_list(xs)));
  ASSERT_EQ(got.size(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const double mine = normal_cdf({}, xs[i]);
    if (got[i] == 0) {
      EXPECT_EQ(mine, 0) << xs[i];
      continue;
    }
    EXPECT_LE(ulps(mine, got[i]), 2) << "x " << xs[i] << " mine " << mine << " ref " << got[i];
  }
}

TEST(CalibrationScores, CrpsSampleMatchesTheQuadraticDoubleSum) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> normal(1.5, 3);
  std::string input;
  std::vector<double> mine;
  for (int m : {1, 2, 3, 17, 200, 1001}) {
    std::vector<double> draws(m);
    for (auto& d : draws) d = normal(gen);
    // Ties and signed zeros.
    if (m > 3) draws[1] = draws[2] = 0.0, draws[3] = -0.0;
    const double y = normal(gen);
    mine.push_back(*crps_sample(draws, y));
    input += hex_list(draws) + " ; " + testing::hex_double(y) + "\n";
  }
  const auto ref = parse_hex_list(run_python(R"(
import numpy as np, sys
out = []
for line in open(sys.argv[1]):
    d, y = line.split(';')
    x = np.array([float.fromhex(w) for w in d.split()])
    y = float.fromhex(y.strip())
    m = len(x)
    out.append(float(np.abs(x - y).mean() - np.abs(x[:, None] - x[None, :]).sum() / (2.0 * m * m)).hex())
print(' '.join(out))
)",
                                             input));
  ASSERT_EQ(ref.size(), mine.size());
  for (std::size_t i = 0; i < mine.size(); ++i)
    EXPECT_NEAR(mine[i], ref[i], 1e-12 * std::fabs(ref[i])) << i;
}

TEST(CalibrationScores, PitErrorAndRankTestMatchNumpyPortsWithTies) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> small(0, 6);
  std::string ece_input, mw_input;
  std::vector<double> mine_ece, mine_u, mine_p;
  for (int trial = 0; trial < 12; ++trial) {
    const int n = 1 + trial * 7;
    std::vector<double> pit(n);
    for (auto& p : pit) p = trial % 3 == 0 ? small(gen) / 6.0 : unit(gen);
    const std::uint64_t bins = 1 + trial % 11;
    mine_ece.push_back(*pit_calibration_error(pit, bins));
    ece_input += std::to_string(bins) + " ; " + hex_list(pit) + "\n";

    std::vector<double> x(1 + trial % 5 + trial), y(2 + trial % 3 * trial);
    for (auto& v : x) v = trial % 2 ? small(gen) : unit(gen);
    for (auto& v : y) v = trial % 2 ? small(gen) + 0.5 * (trial % 4 == 1) : unit(gen) + 0.2;
    if (trial == 4) x[0] = -0.0, y[0] = 0.0;
    const auto r = mann_whitney_u(x, y);
    ASSERT_TRUE(r);
    mine_u.push_back(r->statistic);
    mine_p.push_back(r->p_value);
    mw_input += hex_list(x) + " ; " + hex_list(y) + "\n";
  }
  const auto ref_ece = parse_hex_list(run_python(R"(
import numpy as np, sys
out = []
for line in open(sys.argv[1]):
    b, v = line.split(';')
    s = np.sort(np.array([float.fromhex(w) for w in v.split()]), kind='stable')
    n = len(s); K = min(n, int(b)); total = 0.0
    for j in range(K):
        lo = n * j // K; hi = n * (j + 1) // K
        if hi == lo: continue
        L = hi - lo
        mean = 0.0
        for i in range(lo, hi): mean += s[i]
        mean /= L
        expected = (hi + lo) / (2.0 * n)
        floor = np.sqrt((1 - mean) * mean / L)
        total += (L / n) * max(abs(mean - expected) - floor, 0.0)
    out.append(float(total).hex())
print(' '.join(out))
)",
                                                 ece_input));
  const auto ref_mw = parse_hex_list(run_python(R"(
import numpy as np, math, sys
out = []
for line in open(sys.argv[1]):
    a, b = line.split(';')
    x = np.array([float.fromhex(w) for w in a.split()]); y = np.array([float.fromhex(w) for w in b.split()])
    n1, n2 = len(x), len(y); N = n1 + n2
    v = np.concatenate([x, y]); g = np.concatenate([np.zeros(n1), np.ones(n2)])
    order = np.argsort(v, kind='stable'); v = v[order]; g = g[order]
    ranks = np.empty(N); T = 0.0; i = 0
    while i < N:
        j = i + 1
        while j < N and v[j] == v[i]: j += 1
        ranks[i:j] = (i + 1 + j) / 2.0
        t = float(j - i)
        if j - i >= 2: T += t * t * t - t
        i = j
    R1 = 0.0
    for k in range(N):
        if g[k] == 0: R1 += ranks[k]
    U1 = R1 - n1 * (n1 + 1) / 2.0; U = min(U1, n1 * n2 - U1)
    var = n1 * n2 / 12.0 * ((N + 1) - T / max(N * (N - 1), 2.220446049250313e-16))
    if var <= 0: p = 1.0
    else:
        z = abs((U - n1 * n2 / 2.0) / math.sqrt(var))
        p = min(max(2 * (1 - 0.5 * math.erfc((0.0 - z) / 1.4142135623730951)), 0.0), 1.0)
    out.append(float(U).hex()); out.append(float(p).hex())
print(' '.join(out))
)",
                                                mw_input));
  ASSERT_EQ(ref_ece.size(), mine_ece.size());
  for (std::size_t i = 0; i < mine_ece.size(); ++i) EXPECT_EQ(mine_ece[i], ref_ece[i]) << i;
  ASSERT_EQ(ref_mw.size(), 2 * mine_u.size());
  for (std::size_t i = 0; i < mine_u.size(); ++i) {
    EXPECT_EQ(mine_u[i], ref_mw[2 * i]) << i;
    EXPECT_NEAR(mine_p[i], ref_mw[2 * i + 1], 1e-15) << i;
  }
}

TEST(MannWhitney, FiguresTiesAndRefusals) {
  const double x[] = {1, 2, 3}, y[] = {4, 5, 6};
  auto r = mann_whitney_u(x, y);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statistic, 0);
  EXPECT_NEAR(r->p_value, 0.049535, 1e-6);
  const double ones[] = {1, 1};
  r = mann_whitney_u(ones, ones);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statistic, 2);
  EXPECT_EQ(r->p_value, 1);
  // -0 ties +0, and infinities tie each other.
  const double zeros_a[] = {-0.0, kInf}, zeros_b[] = {0.0, kInf};
  r = mann_whitney_u(zeros_a, zeros_b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->p_value, 1);
  const double nan[] = {kNaN};
  auto refused = mann_whitney_u({}, nan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: Mann-Whitney U requires non-empty samples");
  refused = mann_whitney_u(std::span<const double>(x, 1), nan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: Mann-Whitney U requires non-NaN samples");
}

}  // namespace
}  // namespace tavro::numerics
