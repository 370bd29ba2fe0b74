#include "wire/convert/eval_requests.h"

#include <gtest/gtest.h>

namespace tavro::wire {
namespace {

namespace pe = v1::eval;

std::string refusal(const WireResult<eval::CalibrationEvalRequest>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  return r.error().error_message();
}

TEST(EvalRequests, CalibrationRequestChecksInOrder) {
  pe::EvalCalibrationRequest r;
  r.set_shape(static_cast<pe::CalibrationShape>(7));
  EXPECT_EQ(refusal(eval_calibration_from_wire(r)), "source_id is required");
  r.set_source_id("src");
  EXPECT_EQ(refusal(eval_calibration_from_wire(r)), "golden_source is required");
  r.set_golden_source("db.\"golden\"");
  for (int shape : {0, 3, -1})
    EXPECT_EQ(refusal(eval_calibration_from_wire([&] {
                auto copy = r;
                copy.set_shape(static_cast<pe::CalibrationShape>(shape));
                return copy;
              }())),
              "calibration shape must be GAUSSIAN or SAMPLE")
        << shape;

  r.set_shape(pe::CALIBRATION_SHAPE_SAMPLE);
  (*(*r.mutable_cohorts())["r1"].mutable_tags())["zone"] = "b";
  (*(*r.mutable_cohorts())["r1"].mutable_tags())["Area"] = "x";
  (*r.mutable_cohorts())["r2"];
  r.set_tenant_id("ignored");
  auto got = eval_calibration_from_wire(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source_id, "src");
  EXPECT_EQ(got->golden_source, "db.\"golden\"");
  EXPECT_EQ(got->shape, eval::CalibrationShape::Sample);
  EXPECT_EQ(got->cohorts.at("r1"), (numerics::CohortTags{{"Area", "x"}, {"zone", "b"}}));
  EXPECT_TRUE(got->cohorts.at("r2").empty());
  r.set_shape(pe::CALIBRATION_SHAPE_GAUSSIAN);
  EXPECT_EQ(eval_calibration_from_wire(r)->shape, eval::CalibrationShape::Gaussian);
  EXPECT_EQ(eval::calibration_shape_display(eval::CalibrationShape::Gaussian),
            "calibration_gaussian");
  EXPECT_EQ(eval::calibration_shape_display(eval::CalibrationShape::Sample), "calibration_sample");
}

TEST(EvalRequests, ReportReachesTheWireInOrder) {
  numerics::CalibrationReport report;
  report.eval_run_id = "run";
  report.n = 2;
  report.crps = 0.5;
  report.coverage = 1;
  report.cohorts = {{"t", "a", 1, 0.25, 1, std::nullopt, std::nullopt},
                    {"t", "b", 2, 0.75, 0.5, 0.5, 1.0}};
  report.rows = {{"r2", 0.1, 0.2, 0.3, 0.4, {{"t", "b"}}, true}, {"r1", 1, 2, 0.5, 4, {}, false}};
  const auto wire = calibration_report_to_wire(report);
  EXPECT_EQ(wire.eval_run_id(), "run");
  EXPECT_EQ(wire.summary().n(), 2u);
  EXPECT_EQ(wire.summary().crps(), 0.5);
  ASSERT_EQ(wire.cohort_groups_size(), 2);
  EXPECT_FALSE(wire.cohort_groups(0).has_crps_ci_low());
  EXPECT_EQ(wire.cohort_groups(1).crps_ci_low(), 0.5);
  EXPECT_EQ(wire.cohort_groups(1).crps_ci_high(), 1.0);
  ASSERT_EQ(wire.records_size(), 2);
  EXPECT_EQ(wire.records(0).record_id(), "r2");
  EXPECT_TRUE(wire.records(0).covered());
  EXPECT_EQ(wire.records(0).interval_width(), 0.4);
  EXPECT_EQ(wire.records(0).cohorts().at("t"), "b");
  EXPECT_EQ(wire.records(1).record_id(), "r1");
}

}  // namespace
}  // namespace tavro::wire
