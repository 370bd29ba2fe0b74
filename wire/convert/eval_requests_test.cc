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

template <typename T>
std::string refused(const WireResult<T>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  return r.error().error_message();
}

TEST(EvalRequests, EmbeddingAndCompareRequestsChooseTheirSearch) {
  pe::EvalEmbeddingsRequest e;
  EXPECT_EQ(refused(eval_embeddings_from_wire(e)), "source_id is required");
  e.set_source_id("docs");
  EXPECT_EQ(refused(eval_embeddings_from_wire(e)), "golden_source is required");
  e.set_golden_source("gold");
  e.set_k(0);
  auto plain = eval_embeddings_from_wire(e);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->embedding_table);  // empty means none
  EXPECT_EQ(plain->method, eval::SearchMethod{});
  EXPECT_EQ(plain->k, 0u);
  e.mutable_method();  // present without a kind: the default search
  EXPECT_EQ(eval_embeddings_from_wire(e)->method, eval::SearchMethod{});
  e.mutable_method()->set_ann_oversample(7);
  e.set_embedding_table("emb");
  (*(*e.mutable_cohorts())["q1"].mutable_tags())["lang"] = "en";
  auto ann = eval_embeddings_from_wire(e);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->method, (eval::SearchMethod{false, 7}));
  EXPECT_EQ(ann->embedding_table, "emb");
  EXPECT_EQ(ann->cohorts.at("q1").at("lang"), "en");
  e.mutable_method()->mutable_exact();
  EXPECT_EQ(eval_embeddings_from_wire(e)->method, (eval::SearchMethod{true, std::nullopt}));

  pe::EvalCompareRequest c;
  c.add_embedding_tables("a");
  EXPECT_EQ(refused(eval_compare_from_wire(c)), "source_id is required");
  c.set_source_id("docs");
  EXPECT_EQ(refused(eval_compare_from_wire(c)), "golden_source is required");
  c.set_golden_source("gold");
  EXPECT_EQ(refused(eval_compare_from_wire(c)), "embedding_tables requires at least two tables");
  c.add_embedding_tables("a");
  c.mutable_method()->mutable_exact();
  auto twice = eval_compare_from_wire(c);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->embedding_tables, (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(twice->method.exact);
}

TEST(EvalRequests, InferenceRequestChecksModelFirstAndTheTaskLast) {
  pe::EvalInferenceRequest r;
  r.set_task(static_cast<pe::EvalTask>(0));
  EXPECT_EQ(refused(eval_inference_from_wire(r)), "model_id is required");
  r.set_model_id("m");
  EXPECT_EQ(refused(eval_inference_from_wire(r)), "source_id is required");
  r.set_source_id("s");
  EXPECT_EQ(refused(eval_inference_from_wire(r)), "golden_source is required");
  r.set_golden_source("g");
  EXPECT_EQ(refused(eval_inference_from_wire(r)), "label_column is required");
  r.set_label_column("l");
  EXPECT_EQ(refused(eval_inference_from_wire(r)), "columns is required");
  r.add_columns("");  // names are not checked one by one
  for (int task : {0, 3, -1}) {
    r.set_task(static_cast<pe::EvalTask>(task));
    EXPECT_EQ(refused(eval_inference_from_wire(r)), "task must be specified") << task;
  }
  r.set_task(pe::EVAL_TASK_NER);
  EXPECT_EQ(eval_inference_from_wire(r)->task, eval::EvalTask::Ner);
  r.set_task(pe::EVAL_TASK_CLASSIFICATION);
  EXPECT_EQ(eval_inference_from_wire(r)->task, eval::EvalTask::Classification);
  EXPECT_EQ(eval::eval_task_display(eval::EvalTask::Ner), "ner");
  EXPECT_EQ(eval::eval_task_display(eval::EvalTask::Classification), "classification");
}

TEST(EvalRequests, EvaluationResultsReachTheWireInOrder) {
  eval::RetrievalReport first{
      "run1",
      {{"q2", {{1, 0.5}, {3, 1}}, {0.5, 0.25, 1, 0.75}, 0.125, std::nullopt},
       {"q1", {}, {}, 0, std::map<std::string, std::string>{{"a", "b"}}}},
      {0.25, 0.125, 0.5, 0.375}};
  auto wire = retrieval_eval_to_wire(first);
  EXPECT_EQ(wire.eval_run_id(), "run1");
  EXPECT_EQ(wire.metrics().mrr(), 0.5);
  ASSERT_EQ(wire.per_query_size(), 2);
  EXPECT_EQ(wire.per_query(0).query_id(), "q2");
  EXPECT_EQ(wire.per_query(0).metrics().ndcg(), 0.75);
  EXPECT_EQ(wire.per_query(0).recall_curve(1).k(), 3u);
  EXPECT_EQ(wire.per_query(0).top_score(), 0.125);
  EXPECT_TRUE(wire.per_query(0).cohorts().empty());
  EXPECT_EQ(wire.per_query(1).cohorts().at("a"), "b");

  eval::VersusFirst versus;
  versus.deltas[2] = {0.5, 2};
  std::vector<eval::TableComparison> tables = {{"t1", first, std::nullopt}, {"t2", first, versus}};
  auto compared = compare_eval_to_wire(tables);
  ASSERT_EQ(compared.tables_size(), 2);
  EXPECT_FALSE(compared.tables(0).has_comparison());
  EXPECT_EQ(compared.tables(1).embedding_table(), "t2");
  EXPECT_EQ(compared.tables(1).comparison().mrr().relative_delta(), 2);
  EXPECT_FALSE(compared.tables(1).comparison().has_significance());
  tables[1].versus_first->tests = std::array<numerics::BootstrapResult, 4>{};
  (*tables[1].versus_first->tests)[3] = {0.04, -1, 1};
  compared = compare_eval_to_wire(tables);
  EXPECT_EQ(compared.tables(1).comparison().significance().ndcg().p_value(), 0.04);

  numerics::EntityMetrics ner;
  ner.per_type["PER"] = {1, 0.5, 2.0 / 3.0, 2};
  ner.f1 = 0.5;
  eval::InferenceReport report{
      {eval::NerOutcome{
          "r1", {{"PER", 0, 3, "Ann", 0.5f}}, {{"PER", 0, 3, "", 0}, {"PER", 4, 5, "", 0}}}},
      ner};
  auto reply = inference_eval_to_wire(report);
  ASSERT_TRUE(reply.metrics().has_ner());
  EXPECT_EQ(reply.metrics().ner().per_type().at("PER").support(), 2u);
  ASSERT_EQ(reply.rows_size(), 1);
  EXPECT_EQ(reply.rows(0).ner().predicted_size(), 1);
  EXPECT_EQ(reply.rows(0).ner().expected_size(), 2);
  numerics::ClassificationMetrics cls;
  cls.per_class["pos"] = {0.5, 1, 2.0 / 3.0};
  cls.accuracy = 0.5;
  eval::InferenceReport classified{{eval::ClassificationOutcome{"r2", "pos", "neg"}}, cls};
  reply = inference_eval_to_wire(classified);
  EXPECT_EQ(reply.metrics().classification().per_class().at("pos").recall(), 1);
  EXPECT_EQ(reply.rows(0).classification().expected(), "neg");
}

}  // namespace
}  // namespace tavro::wire
