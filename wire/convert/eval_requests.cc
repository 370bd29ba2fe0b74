#include "wire/convert/eval_requests.h"

#include <utility>

#include "wire/convert/wire_fields.h"

namespace tavro::wire {

using detail::invalid;
using detail::required;

WireResult<eval::CalibrationShape> calibration_shape_from_wire(int shape) {
  switch (shape) {
    case v1::eval::CALIBRATION_SHAPE_GAUSSIAN: return eval::CalibrationShape::Gaussian;
    case v1::eval::CALIBRATION_SHAPE_SAMPLE: return eval::CalibrationShape::Sample;
    default: return std::unexpected(invalid("calibration shape must be GAUSSIAN or SAMPLE"));
  }
}

eval::CohortMap keyed_map_from_wire(
    google::protobuf::Map<std::string, v1::eval::CohortTags> cohorts) {
  eval::CohortMap out;
  out.reserve(cohorts.size());
  for (auto& [record, tags] : cohorts) {
    numerics::CohortTags ordered;
    for (auto& [tag, value] : *tags.mutable_tags()) ordered.emplace(tag, std::move(value));
    out.emplace(record, std::move(ordered));
  }
  return out;
}

WireResult<eval::CalibrationEvalRequest> eval_calibration_from_wire(
    v1::eval::EvalCalibrationRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  if (request.golden_source().empty()) return std::unexpected(required("golden_source"));
  auto shape = calibration_shape_from_wire(request.shape());
  if (!shape) return std::unexpected(std::move(shape.error()));
  eval::CalibrationEvalRequest out;
  out.source_id = std::move(*request.mutable_source_id());
  out.golden_source = std::move(*request.mutable_golden_source());
  out.shape = *shape;
  out.cohorts = keyed_map_from_wire(std::move(*request.mutable_cohorts()));
  return out;
}

v1::eval::EvalCalibrationResponse calibration_report_to_wire(numerics::CalibrationReport report) {
  v1::eval::EvalCalibrationResponse out;
  out.set_eval_run_id(std::move(report.eval_run_id));
  auto& summary = *out.mutable_summary();
  summary.set_n(report.n);
  summary.set_crps(report.crps);
  summary.set_nll(report.nll);
  summary.set_adaptive_ece(report.adaptive_ece);
  summary.set_sharpness(report.sharpness);
  summary.set_coverage(report.coverage);
  for (auto& cohort : report.cohorts) {
    auto& c = *out.add_cohort_groups();
    c.set_tag(std::move(cohort.tag));
    c.set_value(std::move(cohort.value));
    c.set_n(cohort.n);
    c.set_crps(cohort.crps);
    if (cohort.crps_ci_low) c.set_crps_ci_low(*cohort.crps_ci_low);
    if (cohort.crps_ci_high) c.set_crps_ci_high(*cohort.crps_ci_high);
    c.set_coverage(cohort.coverage);
  }
  for (auto& row : report.rows) {
    auto& r = *out.add_records();
    r.set_record_id(std::move(row.record_id));
    r.set_crps(row.crps);
    r.set_nll(row.nll);
    r.set_pit(row.pit);
    r.set_covered(row.covered);
    r.set_interval_width(row.interval_width);
    auto& tags = *r.mutable_cohorts();
    for (auto& [tag, value] : row.cohorts) tags[tag] = std::move(value);
  }
  return out;
}

}  // namespace tavro::wire
