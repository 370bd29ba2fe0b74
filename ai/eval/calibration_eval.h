#pragma once

// The calibration evaluation: held-out probabilistic predictions and the
// outcomes observed later, read from one golden table, scored into a
// calibration report and recorded as one evaluation run with one
// per-record row each.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <memory>
#include <optional>

#include "ai/eval/eval_run.h"
#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/catalog.h"
#include "db/catalog/repo/eval_rows.h"
#include "numerics/calibration_report.h"
#include "platform/arrow/arrow.h"

namespace tavro::db {
class Session;
}

namespace tavro::eval {

// Which forecast columns the golden table carries: "mean" and "sd", or
// "draws" (a JSON array of numbers per row).
enum class CalibrationShape : std::uint8_t { Gaussian, Sample };

// "calibration_gaussian" or "calibration_sample": the run's eval_type.
std::string_view calibration_shape_display(CalibrationShape shape);

// Record id to its cohort tags.
using CohortMap = std::unordered_map<std::string, numerics::CohortTags>;

struct CalibrationEvalRequest {
  std::string source_id;      // recorded, not read
  std::string golden_source;  // the table read; a dotted name is allowed
  CalibrationShape shape = CalibrationShape::Gaussian;
  CohortMap cohorts;
};

// The per-record rows of a report's rows, in their order.
[[nodiscard]] std::vector<catalog::EvalPerQueryRow> build_calibration_per_query_rows(
    const std::string& run_id, const std::vector<numerics::CalibrationScore>& rows);

// The run's metrics: n, crps, nll, adaptive_ece, sharpness, coverage.
[[nodiscard]] std::string calibration_run_metrics(const numerics::CalibrationReport& report);

// Nothing is written until the report is complete; then the run row and
// its per-record rows are written in one catalog transaction. The
// bootstrap stops with the request's cancellation (the current statement
// cancel scope's token).
[[nodiscard]] Result<numerics::CalibrationReport> evaluate_calibration(
    const EvalContext& ctx, CalibrationEvalRequest request);

}  // namespace tavro::eval
