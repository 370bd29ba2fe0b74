#include "numerics/calibration_report.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "numerics/bootstrap.h"
#include "numerics/calibration_scores.h"
#include "numerics/total_order.h"

namespace tavro::numerics {

namespace {

constexpr double kNinetyHalfWidth = 1.6448536269514722;
// (1 - 0.9) / 2 as computed in double, one ulp below 0.05.
constexpr double kLowerLevel = 0.04999999999999999;
constexpr double kUpperLevel = 0.95;

double sorted_quantile(const std::vector<double>& sorted, double level) {
  const double p = level * static_cast<double>(sorted.size() - 1);
  const double i = std::floor(p);
  const double j = std::ceil(p);
  const double lo = sorted[static_cast<std::size_t>(i)];
  if (i == j) return lo;
  const double frac = p - i;
  return frac * sorted[static_cast<std::size_t>(j)] + (1 - frac) * lo;
}

NumericsResult<CalibrationScore> score_one(const CalibrationRecord& record) {
  CalibrationScore score;
  double lower = 0, upper = 0;
  if (const auto* g = std::get_if<GaussianForecast>(&record.forecast)) {
    auto crps = crps_gaussian(record.outcome, g->mean, g->sd);
    if (!crps) return std::unexpected(crps.error());
    auto nll = gaussian_nll(record.outcome, g->mean, g->sd);
    if (!nll) return std::unexpected(nll.error());
    const double mean[] = {g->mean}, sd[] = {g->sd}, outcome[] = {record.outcome};
    auto pit = pit_values(mean, sd, outcome);
    if (!pit) return std::unexpected(pit.error());
    score.crps = *crps;
    score.nll = *nll;
    score.pit = pit->front();
    const double half = g->sd * kNinetyHalfWidth;
    lower = g->mean - half;
    upper = g->mean + half;
  } else {
    const auto& draws = std::get<SampleForecast>(record.forecast).draws;
    auto crps = crps_sample(draws, record.outcome);
    if (!crps) return std::unexpected(crps.error());
    auto nll = sample_nll(draws, record.outcome);
    if (!nll) return std::unexpected(nll.error());
    std::uint64_t below = 0;
    for (double d : draws) below += d <= record.outcome ? 1 : 0;
    score.crps = *crps;
    score.nll = *nll;
    score.pit = static_cast<double>(below) / static_cast<double>(draws.size());
    if (draws.size() == 1) {
      lower = upper = draws.front();
    } else {
      std::vector<double> sorted = draws;
      sort_total_order(sorted);
      lower = sorted_quantile(sorted, kLowerLevel);
      upper = sorted_quantile(sorted, kUpperLevel);
    }
  }
  score.record_id = record.record_id;
  score.cohorts = record.cohorts;
  score.interval_width = upper - lower;
  score.covered = lower <= record.outcome && upper >= record.outcome;
  return score;
}

double mean_of(const std::vector<CalibrationScore>& rows, double CalibrationScore::*field) {
  double sum = -0.0;
  for (const auto& row : rows) sum += row.*field;
  return sum / static_cast<double>(rows.size());
}

}  // namespace

Result<std::vector<CalibrationScore>> score_calibration_records(
    const std::vector<CalibrationRecord>& records) {
  std::vector<CalibrationScore> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    auto score = score_one(record);
    if (!score)
      return fail(TavroError::Eval{fmt::format("calibration scoring failed for record '{}': {}",
                                               record.record_id, score.error().display())});
    out.push_back(std::move(*score));
  }
  return out;
}

Result<CalibrationReport> calibration_report(std::string eval_run_id,
                                             const std::vector<CalibrationRecord>& predictions,
                                             const std::stop_token& stop) {
  if (predictions.empty())
    return fail(TavroError::Eval{"eval_calibration requires at least one held-out prediction"});
  auto rows = score_calibration_records(predictions);
  if (!rows) return std::unexpected(std::move(rows.error()));
  CalibrationReport report;
  report.eval_run_id = std::move(eval_run_id);
  report.n = rows->size();
  report.crps = mean_of(*rows, &CalibrationScore::crps);
  report.nll = mean_of(*rows, &CalibrationScore::nll);
  report.sharpness = mean_of(*rows, &CalibrationScore::interval_width);
  std::uint64_t covered = 0;
  std::vector<double> pit;
  pit.reserve(rows->size());
  for (const auto& row : *rows) {
    covered += row.covered ? 1 : 0;
    pit.push_back(row.pit);
  }
  report.coverage = static_cast<double>(covered) / static_cast<double>(report.n);
  auto ece = pit_calibration_error(pit, 10);
  if (!ece)
    return fail(
        TavroError::Eval{fmt::format("calibration diagnostic failed: {}", ece.error().display())});
  report.adaptive_ece = *ece;

  // (tag, value) to row positions, in byte order of both.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < rows->size(); ++i)
    for (const auto& [tag, value] : (*rows)[i].cohorts) groups[{tag, value}].push_back(i);
  std::vector<std::vector<double>> crps_values;
  for (const auto& [key, members] : groups) {
    CohortCalibration cohort;
    cohort.tag = key.first;
    cohort.value = key.second;
    cohort.n = members.size();
    std::vector<double> values;
    values.reserve(members.size());
    std::uint64_t cohort_covered = 0;
    double sum = -0.0;
    for (auto i : members) {
      const auto& row = (*rows)[i];
      values.push_back(row.crps);
      sum += row.crps;
      cohort_covered += row.covered ? 1 : 0;
    }
    const auto n = static_cast<double>(members.size());
    cohort.crps = sum / n;
    cohort.coverage = static_cast<double>(cohort_covered) / n;
    report.cohorts.push_back(std::move(cohort));
    crps_values.push_back(std::move(values));
  }

  // The cohorts' intervals are independent (each resampling starts from
  // the seed again), so a few threads share them; each result lands in its
  // cohort's place, so the report is the same however they interleave.
  std::vector<ResampleOutcome> intervals(crps_values.size(), ResampleRefusal{});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t g = next++; g < crps_values.size(); g = next++)
      if (crps_values[g].size() > 1) intervals[g] = bootstrap_mean_interval(crps_values[g], stop);
  };
  const std::size_t threads = std::min<std::size_t>(
      {crps_values.size(), std::max(1u, std::thread::hardware_concurrency() / 2), 8});
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  for (std::size_t g = 0; g < intervals.size(); ++g) {
    if (std::holds_alternative<ResampleStopped>(intervals[g]))
      return fail(TavroError::Unavailable{"calibration report",
                                          "the call was given up before it finished"});
    if (const auto* ends = std::get_if<MeanInterval>(&intervals[g])) {
      report.cohorts[g].crps_ci_low = ends->low;
      report.cohorts[g].crps_ci_high = ends->high;
    }
  }
  report.rows = std::move(*rows);
  return report;
}

}  // namespace tavro::numerics
