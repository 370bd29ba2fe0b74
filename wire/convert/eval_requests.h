#pragma once

// Conversions of the evaluations: their requests in (required fields in a
// fixed order, then the enumerations; the cohort tags of each query or
// record), their reports out. A request's tenant_id is never read: the
// caller's session decides.

#include <google/protobuf/map.h>

#include "ai/eval/calibration_eval.h"
#include "ai/eval/compare_eval.h"
#include "ai/eval/inference_eval.h"
#include "ai/eval/retrieval_eval.h"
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

// 1 classification, 2 NER; anything else "task must be specified".
WireResult<eval::EvalTask> inference_eval_task_from_wire(int task);
// "source_id is required", "golden_source is required"; an empty table is
// none, a method without a kind the default search.
WireResult<eval::EmbeddingEvalRequest> eval_embeddings_from_wire(
    v1::eval::EvalEmbeddingsRequest request);
// As above, then "embedding_tables requires at least two tables".
WireResult<eval::CompareEvalRequest> eval_compare_from_wire(v1::eval::EvalCompareRequest request);
// "model_id is required" first, then source_id, golden_source,
// label_column, "columns is required", and the task last.
WireResult<eval::InferenceEvalRequest> eval_inference_from_wire(
    v1::eval::EvalInferenceRequest request);

v1::eval::EvalEmbeddingsResponse retrieval_eval_to_wire(eval::RetrievalReport report);
v1::eval::EvalCompareResponse compare_eval_to_wire(std::vector<eval::TableComparison> tables);
v1::eval::ClassificationMetrics classification_metrics_to_wire(
    numerics::ClassificationMetrics metrics);
v1::eval::NerMetrics ner_metrics_to_wire(numerics::EntityMetrics metrics);
v1::eval::InferenceRow inference_eval_item_to_wire(eval::RowOutcome row);
v1::eval::EvalInferenceResponse inference_eval_to_wire(eval::InferenceReport report);

}  // namespace tavro::wire
