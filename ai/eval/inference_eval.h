#pragma once

// Inference evaluation: a classification or NER model run over the rows of
// a registered source, each output row joined to a golden table by its
// key ("id") and scored. The run is recorded with its task's metrics and no
// per-query rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/eval/eval_run.h"
#include "base/tavro_error.h"
#include "numerics/entity_spans.h"
#include "numerics/retrieval_metrics.h"

namespace tavro::eval {

enum class InferenceEvalTask : std::uint8_t { Classification, Ner };
using EvalTask = InferenceEvalTask;

// "classification" or "ner": the run's eval_type and its "task" metric.
std::string_view eval_task_display(EvalTask task);

struct InferenceEvalRequest {
  std::string model_id;
  std::string source_id;
  std::vector<std::string> columns;
  std::string golden_source;
  std::string label_column;
  EvalTask task = EvalTask::Classification;
};

struct ClassificationOutcome {
  std::string row_id;
  std::string predicted;
  std::string gold;
};
struct NerOutcome {
  std::string row_id;
  std::vector<numerics::Entity> predicted;
  std::vector<numerics::Entity> gold;
};
using RowOutcome = std::variant<ClassificationOutcome, NerOutcome>;

struct InferenceReport {
  std::vector<RowOutcome> rows;
  std::variant<numerics::ClassificationMetrics, numerics::EntityMetrics> metrics;
};

// A JSON array of entities, each an object with "label", "start", "end",
// "text" and "confidence" (null: not a number) or an array of those five in
// that order. The refusal is the reader's own text.
[[nodiscard]] std::expected<std::vector<numerics::Entity>, std::string> parse_entities_json(
    std::string_view text);

// The run's metrics: the task first, then its figures in a fixed order.
[[nodiscard]] std::string inference_run_metrics(const InferenceReport& report);

// Nothing is written until every row is scored.
[[nodiscard]] Result<InferenceReport> evaluate_inference(const EvalContext& ctx,
                                                         const InferenceEvalRequest& request);

}  // namespace tavro::eval
