#include "numerics/calibration_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/calibration_scores.h"

namespace tavro::numerics {
namespace {

CalibrationRecord gaussian(std::string id, double mean, double sd, double outcome,
                           CohortTags tags = {}) {
  return {std::move(id), GaussianForecast{mean, sd}, outcome, std::move(tags)};
}
CalibrationRecord sample(std::string id, std::vector<double> draws, double outcome,
                         CohortTags tags = {}) {
  return {std::move(id), SampleForecast{std::move(draws)}, outcome, std::move(tags)};
}

TEST(CalibrationScoring, IntervalsOfBothForms) {
  std::vector<double> shuffled;
  for (int i = 21; i >= 1; --i) shuffled.push_back(i % 2 ? i : 22 - i);
  auto scores =
      score_calibration_records({gaussian("g", 0, 1, 1.7), gaussian("h", 0, 1, 1.6),
                                 sample("two", {5.0, 3.0}, 4.0), sample("s", shuffled, 10)});
  ASSERT_TRUE(scores) << scores.error().display();
  const auto& g = (*scores)[0];
  EXPECT_EQ(g.record_id, "g");
  EXPECT_EQ(g.interval_width, 3.2897072539029444);
  EXPECT_FALSE(g.covered);
  EXPECT_TRUE((*scores)[1].covered);
  EXPECT_EQ(g.crps, *crps_gaussian(1.7, 0, 1));
  EXPECT_EQ(g.nll, *gaussian_nll(1.7, 0, 1));
  EXPECT_EQ(g.pit, normal_cdf({}, 1.7));
  // Positions 0.05 and 0.95 of two draws.
  const auto& two = (*scores)[2];
  EXPECT_EQ(two.interval_width,
            (0.95 * 5 + 0.05 * 3) - (0.04999999999999999 * 5 + (1 - 0.04999999999999999) * 3));
  EXPECT_TRUE(two.covered);
  EXPECT_EQ(two.pit, 0.5);
  const auto& s = (*scores)[3];
  EXPECT_EQ(s.pit, 10.0 / 21);
  // lower 1.9999999999999998 (not 2), upper exactly 20.
  EXPECT_EQ(s.interval_width, 20 - 1.9999999999999998);
  EXPECT_TRUE(s.covered);

  auto failed = score_calibration_records({gaussian("fine", 0, 1, 0), gaussian("flat", 0, 0, 0)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Eval error: calibration scoring failed for record 'flat': invalid input: "
            "crps_gaussian requires "
            "a positive standard deviation");
  // One draw has no spread for the NLL, so it cannot be scored at all.
  failed = score_calibration_records({sample("one", {3.0}, 3.0)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Eval error: calibration scoring failed for record 'one': invalid input: sample_nll "
            "requires at least two draws");
  failed = score_calibration_records({sample("empty", {}, 0)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Eval error: calibration scoring failed for record 'empty': invalid input: crps_sample "
            "requires "
            "at least one draw");
}

TEST(CalibrationReport, OverallValuesAndCohorts) {
  const std::vector<CalibrationRecord> records = {
      gaussian("r1", 0, 1, 0.3, {{"region", "a"}, {"Zone", "x"}}),
      gaussian("r2", 1, 2, -0.5, {{"region", "a"}}),
      gaussian("r3", 0, 1, 2.5, {{"region", "Z"}}),
      gaussian("r4", 2, 0.5, 2, {{"region", "a"}}),
      gaussian("r5", -1, 1, -1),
  };
  auto report = calibration_report("run-1", records);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->eval_run_id, "run-1");
  EXPECT_EQ(report->n, 5u);
  ASSERT_EQ(report->rows.size(), 5u);
  double crps = -0.0, width = -0.0;
  std::vector<double> pit;
  for (const auto& row : report->rows) {
    crps += row.crps;
    width += row.interval_width;
    pit.push_back(row.pit);
  }
  EXPECT_EQ(report->crps, crps / 5);
  EXPECT_EQ(report->sharpness, width / 5);
  EXPECT_EQ(report->coverage, 4.0 / 5);
  EXPECT_EQ(report->adaptive_ece, *pit_calibration_error(pit, 10));

  // Byte order: "Zone" < "region"; within region "Z" < "a".
  ASSERT_EQ(report->cohorts.size(), 3u);
  EXPECT_EQ(report->cohorts[0].tag, "Zone");
  EXPECT_EQ(report->cohorts[1].value, "Z");
  EXPECT_EQ(report->cohorts[2].value, "a");
  // A cohort of one record has no interval; one of three has one.
  EXPECT_FALSE(report->cohorts[0].crps_ci_low);
  EXPECT_FALSE(report->cohorts[1].crps_ci_high);
  const auto& a = report->cohorts[2];
  EXPECT_EQ(a.n, 3u);
  ASSERT_TRUE(a.crps_ci_low && a.crps_ci_high);
  EXPECT_LE(*a.crps_ci_low, *a.crps_ci_high);
  EXPECT_EQ(a.crps, (report->rows[0].crps + report->rows[1].crps + report->rows[3].crps) / 3);

  auto again = calibration_report("run-2", records);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*again->cohorts[2].crps_ci_low),
            std::bit_cast<std::uint64_t>(*a.crps_ci_low));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*again->cohorts[2].crps_ci_high),
            std::bit_cast<std::uint64_t>(*a.crps_ci_high));
}

TEST(CalibrationReport, EqualScoresGiveEqualEndsAndRefusalsAreEvalErrors) {
  auto report = calibration_report(
      "r", {gaussian("a", 0, 1, 0.5, {{"t", "v"}}), gaussian("b", 3, 1, 3.5, {{"t", "v"}})});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->cohorts.size(), 1u);
  EXPECT_EQ(*report->cohorts[0].crps_ci_low, *report->cohorts[0].crps_ci_high);
  EXPECT_EQ(*report->cohorts[0].crps_ci_low, report->rows[0].crps);

  auto empty = calibration_report("r", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), TavroError::Kind::Eval);
  EXPECT_EQ(empty.error().as<TavroError::Eval>()->text,
            "eval_calibration requires at least one held-out prediction");
  auto bad = calibration_report("r", {sample("s", {1, 1}, 0)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TavroError::Kind::Eval);
  EXPECT_EQ(bad.error().as<TavroError::Eval>()->text,
            "calibration scoring failed for record 's': invalid input: sample_nll requires draws "
            "with non-zero spread");
}

}  // namespace
}  // namespace tavro::numerics
