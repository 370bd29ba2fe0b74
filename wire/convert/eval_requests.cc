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

namespace tavro::wire {

namespace {

eval::SearchMethod search_method_from_wire(bool present, const v1::SearchMethod& method) {
  eval::SearchMethod out;
  if (!present) return out;
  if (method.kind_case() == v1::SearchMethod::kExact)
    out.exact = true;
  else if (method.kind_case() == v1::SearchMethod::kAnnOversample)
    out.oversample = method.ann_oversample();
  return out;
}

void metrics_to_wire(const numerics::RetrievalMetrics& m, v1::eval::RetrievalMetrics& out) {
  out.set_recall_at_k(m.recall);
  out.set_precision_at_k(m.precision);
  out.set_mrr(m.reciprocal_rank);
  out.set_ndcg(m.ndcg);
}

void delta_to_wire(const eval::MetricDelta& d, v1::eval::MetricDelta& out) {
  out.set_delta(d.delta);
  out.set_relative_delta(d.relative);
}

void test_to_wire(const numerics::BootstrapResult& t, v1::eval::SignificanceTest& out) {
  out.set_p_value(t.p_value);
  out.set_ci_low(t.ci_low);
  out.set_ci_high(t.ci_high);
}

void entities_to_wire(std::vector<numerics::Entity> entities,
                      google::protobuf::RepeatedPtrField<v1::eval::EntitySpan>& out) {
  for (auto& e : entities) {
    auto& span = *out.Add();
    span.set_label(std::move(e.label));
    span.set_start(e.start);
    span.set_end(e.end);
    span.set_text(std::move(e.text));
    span.set_confidence(e.confidence);
  }
}

}  // namespace

WireResult<eval::EvalTask> inference_eval_task_from_wire(int task) {
  switch (task) {
    case v1::eval::EVAL_TASK_CLASSIFICATION: return eval::EvalTask::Classification;
    case v1::eval::EVAL_TASK_NER: return eval::EvalTask::Ner;
    default: return std::unexpected(invalid("task must be specified"));
  }
}

WireResult<eval::EmbeddingEvalRequest> eval_embeddings_from_wire(
    v1::eval::EvalEmbeddingsRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  if (request.golden_source().empty()) return std::unexpected(required("golden_source"));
  eval::EmbeddingEvalRequest out;
  out.method = search_method_from_wire(request.has_method(), request.method());
  out.source_id = std::move(*request.mutable_source_id());
  out.golden_source = std::move(*request.mutable_golden_source());
  if (!request.embedding_table().empty())
    out.embedding_table = std::move(*request.mutable_embedding_table());
  out.cohorts = keyed_map_from_wire(std::move(*request.mutable_cohorts()));
  out.k = request.k();
  return out;
}

WireResult<eval::CompareEvalRequest> eval_compare_from_wire(v1::eval::EvalCompareRequest request) {
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  if (request.golden_source().empty()) return std::unexpected(required("golden_source"));
  if (request.embedding_tables_size() < 2)
    return std::unexpected(invalid("embedding_tables requires at least two tables"));
  eval::CompareEvalRequest out;
  out.method = search_method_from_wire(request.has_method(), request.method());
  out.embedding_tables = detail::take_strings(*request.mutable_embedding_tables());
  out.source_id = std::move(*request.mutable_source_id());
  out.golden_source = std::move(*request.mutable_golden_source());
  out.k = request.k();
  return out;
}

WireResult<eval::InferenceEvalRequest> eval_inference_from_wire(
    v1::eval::EvalInferenceRequest request) {
  if (request.model_id().empty()) return std::unexpected(required("model_id"));
  if (request.source_id().empty()) return std::unexpected(required("source_id"));
  if (request.golden_source().empty()) return std::unexpected(required("golden_source"));
  if (request.label_column().empty()) return std::unexpected(required("label_column"));
  if (request.columns().empty()) return std::unexpected(required("columns"));
  auto task = inference_eval_task_from_wire(request.task());
  if (!task) return std::unexpected(std::move(task.error()));
  eval::InferenceEvalRequest out;
  out.model_id = std::move(*request.mutable_model_id());
  out.source_id = std::move(*request.mutable_source_id());
  out.columns = detail::take_strings(*request.mutable_columns());
  out.golden_source = std::move(*request.mutable_golden_source());
  out.label_column = std::move(*request.mutable_label_column());
  out.task = *task;
  return out;
}

v1::eval::EvalEmbeddingsResponse retrieval_eval_to_wire(eval::RetrievalReport report) {
  v1::eval::EvalEmbeddingsResponse out;
  out.set_eval_run_id(std::move(report.run_id));
  metrics_to_wire(report.aggregate, *out.mutable_metrics());
  for (auto& q : report.per_query) {
    auto& r = *out.add_per_query();
    r.set_query_id(std::move(q.query_id));
    metrics_to_wire(q.metrics, *r.mutable_metrics());
    for (const auto& [cutoff, recall] : q.recall_curve) {
      auto& point = *r.add_recall_curve();
      point.set_k(static_cast<std::uint32_t>(cutoff));
      point.set_recall(recall);
    }
    r.set_top_score(q.distance);
    if (q.cohorts)
      for (auto& [tag, value] : *q.cohorts) (*r.mutable_cohorts())[tag] = std::move(value);
  }
  return out;
}

v1::eval::EvalCompareResponse compare_eval_to_wire(std::vector<eval::TableComparison> tables) {
  v1::eval::EvalCompareResponse out;
  for (auto& t : tables) {
    auto& entry = *out.add_tables();
    entry.set_embedding_table(std::move(t.table));
    *entry.mutable_report() = retrieval_eval_to_wire(std::move(t.report));
    if (!t.versus_first) continue;
    auto& c = *entry.mutable_comparison();
    const auto& d = t.versus_first->deltas;
    delta_to_wire(d[0], *c.mutable_recall_at_k());
    delta_to_wire(d[1], *c.mutable_precision_at_k());
    delta_to_wire(d[2], *c.mutable_mrr());
    delta_to_wire(d[3], *c.mutable_ndcg());
    if (const auto& tests = t.versus_first->tests) {
      auto& s = *c.mutable_significance();
      test_to_wire((*tests)[0], *s.mutable_recall_at_k());
      test_to_wire((*tests)[1], *s.mutable_precision_at_k());
      test_to_wire((*tests)[2], *s.mutable_mrr());
      test_to_wire((*tests)[3], *s.mutable_ndcg());
    }
  }
  return out;
}

v1::eval::ClassificationMetrics classification_metrics_to_wire(
    numerics::ClassificationMetrics metrics) {
  v1::eval::ClassificationMetrics out;
  out.set_accuracy(metrics.accuracy);
  out.set_f1(metrics.macro_f1);
  for (const auto& [label, m] : metrics.per_class) {
    auto& s = (*out.mutable_per_class())[label];
    s.set_precision(m.precision);
    s.set_recall(m.recall);
    s.set_f1(m.f1);
  }
  return out;
}

v1::eval::NerMetrics ner_metrics_to_wire(numerics::EntityMetrics metrics) {
  v1::eval::NerMetrics out;
  out.set_precision(metrics.precision);
  out.set_recall(metrics.recall);
  out.set_f1(metrics.f1);
  for (const auto& [label, m] : metrics.per_type) {
    auto& s = (*out.mutable_per_type())[label];
    s.set_precision(m.precision);
    s.set_recall(m.recall);
    s.set_f1(m.f1);
    s.set_support(m.support);
  }
  return out;
}

v1::eval::InferenceRow inference_eval_item_to_wire(eval::RowOutcome row) {
  v1::eval::InferenceRow out;
  if (auto* c = std::get_if<eval::ClassificationOutcome>(&row)) {
    auto& r = *out.mutable_classification();
    r.set_row_id(std::move(c->row_id));
    r.set_predicted(std::move(c->predicted));
    r.set_expected(std::move(c->gold));
    return out;
  }
  auto& n = std::get<eval::NerOutcome>(row);
  auto& r = *out.mutable_ner();
  r.set_row_id(std::move(n.row_id));
  entities_to_wire(std::move(n.gold), *r.mutable_expected());
  entities_to_wire(std::move(n.predicted), *r.mutable_predicted());
  return out;
}

v1::eval::EvalInferenceResponse inference_eval_to_wire(eval::InferenceReport report) {
  v1::eval::EvalInferenceResponse out;
  if (auto* c = std::get_if<numerics::ClassificationMetrics>(&report.metrics))
    *out.mutable_metrics()->mutable_classification() =
        classification_metrics_to_wire(std::move(*c));
  else
    *out.mutable_metrics()->mutable_ner() =
        ner_metrics_to_wire(std::get<numerics::EntityMetrics>(std::move(report.metrics)));
  for (auto& row : report.rows) *out.add_rows() = inference_eval_item_to_wire(std::move(row));
  return out;
}

}  // namespace tavro::wire
