#pragma once

// The calibration report of held-out probabilistic predictions: each
// record scored on its own (CRPS, NLL, PIT, the central 90 % interval and
// whether it covers the outcome), their overall means, the PIT calibration
// error, and a breakdown by cohort tag whose mean CRPS carries a bootstrap
// interval.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::numerics {

// Tag name to tag value, in byte order of the names.
using CohortTags = std::map<std::string, std::string>;

struct GaussianForecast {
  double mean = 0;
  double sd = 0;
};
struct SampleForecast {
  std::vector<double> draws;
};

// One held-out prediction and the outcome observed later.
struct CalibrationRecord {
  std::string record_id;
  std::variant<GaussianForecast, SampleForecast> forecast;
  double outcome = 0;
  CohortTags cohorts;
};

struct CalibrationScore {
  std::string record_id;
  double crps = 0;
  double nll = 0;
  double pit = 0;
  double interval_width = 0;
  CohortTags cohorts;
  bool covered = false;
};

struct CohortCalibration {
  std::string tag;
  std::string value;
  std::uint64_t n = 0;
  double crps = 0;
  double coverage = 0;
  // Both or neither.
  std::optional<double> crps_ci_low;
  std::optional<double> crps_ci_high;
};

struct CalibrationReport {
  std::string eval_run_id;
  std::vector<CohortCalibration> cohorts;  // by tag, then value
  std::vector<CalibrationScore> rows;      // in record order
  std::uint64_t n = 0;
  double crps = 0;
  double nll = 0;
  double adaptive_ece = 0;
  double sharpness = 0;
  double coverage = 0;
};

// Stops at the first record that cannot be scored: Eval "calibration
// scoring failed for record '{}': {}".
[[nodiscard]] Result<std::vector<CalibrationScore>> score_calibration_records(
    const std::vector<CalibrationRecord>& records);

// Eval errors only, none retried. A stop requested while a cohort's
// interval is resampled ends the report with Unavailable. The cohorts'
// intervals are resampled on up to eight threads.
[[nodiscard]] Result<CalibrationReport> calibration_report(
    std::string eval_run_id, const std::vector<CalibrationRecord>& predictions,
    const std::stop_token& stop = {});

}  // namespace tavro::numerics
