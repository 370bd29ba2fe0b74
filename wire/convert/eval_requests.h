#pragma once

// Conversions of the calibration evaluation: its request in (required
// fields, then the shape; the cohort tags of each record), its report out.
// The request's tenant_id is never read: the caller's session decides.

#include <google/protobuf/map.h>

#include "ai/eval/calibration_eval.h"
#include "numerics/calibration_report.h"
#include "tavro/v1/eval.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

// 1 GAUSSIAN, 2 SAMPLE; anything else "calibration shape must be GAUSSIAN
// or SAMPLE".
WireResult<eval::CalibrationShape> calibration_shape_from_wire(int shape);
// Each record's tags as an ordered tag map.
eval::CohortMap keyed_map_from_wire(
    google::protobuf::Map<std::string, v1::eval::CohortTags> cohorts);
// "source_id is required", "golden_source is required", then the shape.
WireResult<eval::CalibrationEvalRequest> eval_calibration_from_wire(
    v1::eval::EvalCalibrationRequest request);
v1::eval::EvalCalibrationResponse calibration_report_to_wire(numerics::CalibrationReport report);

}  // namespace tavro::wire
