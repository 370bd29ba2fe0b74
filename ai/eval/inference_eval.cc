#include "ai/eval/inference_eval.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/eval/golden_set.h"
#include "ai/model/model_source.h"
#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/catalog/lease/lease_time.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::eval {

namespace {

constexpr std::string_view kTarget = "tavro_ai::eval";
using nlohmann::json;

std::expected<std::uint64_t, std::string> offset_of(const json& v, std::string_view field) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return std::unexpected(fmt::format("entity field '{}' must be a non-negative integer", field));
  return v.get<std::uint64_t>();
}

std::expected<numerics::Entity, std::string> entity_of(const json& label, const json& start,
                                                       const json& end, const json& text,
                                                       const json& confidence) {
  numerics::Entity e;
  if (!label.is_string()) return std::unexpected("entity field 'label' must be a string");
  e.label = label.get<std::string>();
  auto s = offset_of(start, "start");
  if (!s) return std::unexpected(std::move(s.error()));
  auto t = offset_of(end, "end");
  if (!t) return std::unexpected(std::move(t.error()));
  e.start = *s;
  e.end = *t;
  if (!text.is_string()) return std::unexpected("entity field 'text' must be a string");
  e.text = text.get<std::string>();
  if (confidence.is_null()) {
    e.confidence = std::numeric_limits<float>::quiet_NaN();
  } else if (confidence.is_number()) {
    e.confidence = confidence.get<float>();
  } else {
    return std::unexpected("entity field 'confidence' must be a number or null");
  }
  return e;
}

constexpr const char* kEntityKeys[] = {"label", "start", "end", "text", "confidence"};

// The golden rows: "id", the label column as "label", and for NER the
// span offsets.
std::string golden_sql(const InferenceEvalRequest& request) {
  return fmt::format(R"(SELECT "id", {} AS "label"{} FROM {})", quote_ident(request.label_column),
                     request.task == EvalTask::Ner ? R"(, "start", "end")" : "",
                     quote_dotted_name(request.golden_source));
}

Status check_golden(const arrow::Schema& schema, const InferenceEvalRequest& request) {
  for (const auto& column : {std::string("id"), request.label_column})
    if (auto ok = require_golden_column(schema, column, *arrow::utf8()); !ok) return ok;
  if (request.task == EvalTask::Ner)
    for (const char* column : {"start", "end"})
      if (auto ok = require_golden_integer_column(schema, column); !ok) return ok;
  return {};
}

config::ModelTask model_task(EvalTask task) {
  return task == EvalTask::Ner ? config::ModelTask::Ner : config::ModelTask::Classification;
}

Status score_classification(const std::vector<arrow::RecordBatch>& batches,
                            const std::map<std::string, std::string>& gold,
                            std::vector<RowOutcome>& out) {
  for (const auto& batch : batches) {
    auto ids = column_value_text(batch, "_row_id");
    if (!ids) return fail(std::move(ids.error()));
    auto labels = column_value_text(batch, "label");
    if (!labels) return fail(std::move(labels.error()));
    const auto n = std::min(ids->size(), labels->size());
    for (std::size_t i = 0; i < n; ++i) {
      auto it = gold.find((*ids)[i]);
      if (it == gold.end()) continue;
      out.emplace_back(ClassificationOutcome{(*ids)[i], std::move((*labels)[i]), it->second});
    }
  }
  return {};
}

Status score_ner(const std::vector<arrow::RecordBatch>& batches,
                 const std::map<std::string, std::vector<numerics::Entity>>& gold,
                 std::vector<RowOutcome>& out) {
  for (const auto& batch : batches) {
    auto ids = column_value_text(batch, "_row_id");
    if (!ids) return fail(std::move(ids.error()));
    auto status = column_value_text(batch, "_status");
    if (!status) return fail(std::move(status.error()));
    auto entities = column_value_text(batch, "entities");
    if (!entities) return fail(std::move(entities.error()));
    const auto n = std::min({ids->size(), status->size(), entities->size()});
    for (std::size_t i = 0; i < n; ++i) {
      if ((*status)[i] != "ok") continue;
      auto it = gold.find((*ids)[i]);
      if (it == gold.end()) continue;
      auto predicted = parse_entities_json((*entities)[i]);
      if (!predicted)
        return fail(eval_error(fmt::format("NER entities JSON parse failed for row {}: {}",
                                           (*ids)[i], predicted.error())));
      out.emplace_back(NerOutcome{(*ids)[i], std::move(*predicted), it->second});
    }
  }
  return {};
}

}  // namespace

std::string_view eval_task_display(EvalTask task) {
  return task == EvalTask::Ner ? "ner" : "classification";
}

std::expected<std::vector<numerics::Entity>, std::string> parse_entities_json(
    std::string_view text) {
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!parsed.is_array()) return std::unexpected("expected an array of entities");
  std::vector<numerics::Entity> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    std::expected<numerics::Entity, std::string> e = std::unexpected("");
    if (item.is_object()) {
      for (const char* key : kEntityKeys)
        if (!item.contains(key))
          return std::unexpected(fmt::format("entity object is missing field '{}'", key));
      e = entity_of(item["label"], item["start"], item["end"], item["text"], item["confidence"]);
    } else if (item.is_array() && item.size() == 5) {
      e = entity_of(item[0], item[1], item[2], item[3], item[4]);
    } else {
      return std::unexpected("expected an entity object or an array of its five fields");
    }
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::string inference_run_metrics(const InferenceReport& report) {
  nlohmann::ordered_json m;
  if (const auto* c = std::get_if<numerics::ClassificationMetrics>(&report.metrics)) {
    m["task"] = "classification";
    m["accuracy"] = c->accuracy;
    m["f1"] = c->macro_f1;
    nlohmann::ordered_json per_class = nlohmann::ordered_json::object();
    for (const auto& [label, s] : c->per_class)
      per_class[label] = {{"precision", s.precision}, {"recall", s.recall}, {"f1", s.f1}};
    m["per_class"] = std::move(per_class);
  } else {
    const auto& e = std::get<numerics::EntityMetrics>(report.metrics);
    m["task"] = "ner";
    m["precision"] = e.precision;
    m["recall"] = e.recall;
    m["f1"] = e.f1;
    nlohmann::ordered_json per_type = nlohmann::ordered_json::object();
    for (const auto& [label, s] : e.per_type)
      per_type[label] = {
          {"precision", s.precision}, {"recall", s.recall}, {"f1", s.f1}, {"support", s.support}};
    m["per_type"] = std::move(per_type);
  }
  return m.dump();
}

Result<InferenceReport> evaluate_inference(const EvalContext& ctx,
                                           const InferenceEvalRequest& request) {
  db::TenantScope scope(ctx.tenant);
  const auto model = model::ModelSource::parse(request.model_id).display();
  auto schema = table_schema(ctx, request.golden_source);
  if (!schema) return fail(std::move(schema.error()));
  if (auto ok = check_golden(**schema, request); !ok) return fail(std::move(ok.error()));
  auto golden = run_golden_statement(ctx, golden_sql(request));
  if (!golden) return fail(std::move(golden.error()));

  std::map<std::string, std::string> labels;
  std::map<std::string, std::vector<numerics::Entity>> spans;
  if (request.task == EvalTask::Ner) {
    auto read = read_ner_golden(*golden);
    if (!read) return fail(std::move(read.error()));
    spans = std::move(*read);
  } else {
    auto read = read_label_golden(*golden);
    if (!read) return fail(std::move(read.error()));
    labels = std::move(*read);
  }
  golden->clear();

  log::info(kTarget, "inference evaluation running the model",
            {{"model", model},
             {"source_id", request.source_id},
             {"task", std::string(eval_task_display(request.task))}});
  auto output =
      ctx.run_inference(model, model_task(request.task), request.source_id, request.columns, "id");
  if (!output) return fail(std::move(output.error()));

  InferenceReport report;
  if (request.task == EvalTask::Ner) {
    if (auto ok = score_ner(*output, spans, report.rows); !ok) return fail(std::move(ok.error()));
    std::vector<std::vector<numerics::Entity>> predicted, gold;
    for (const auto& row : report.rows) {
      const auto& o = std::get<NerOutcome>(row);
      predicted.push_back(o.predicted);
      gold.push_back(o.gold);
    }
    report.metrics = numerics::entity_metrics(predicted, gold);
  } else {
    if (auto ok = score_classification(*output, labels, report.rows); !ok)
      return fail(std::move(ok.error()));
    std::vector<std::string> predicted, gold;
    for (const auto& row : report.rows) {
      const auto& o = std::get<ClassificationOutcome>(row);
      predicted.push_back(o.predicted);
      gold.push_back(o.gold);
    }
    report.metrics = numerics::classification_metrics(predicted, gold);
  }

  auto model_id = registered_model_id(ctx, model);
  if (!model_id) return fail(std::move(model_id.error()));
  catalog::EvalRunRow run;
  run.run_id = new_uuid_v4_text();
  run.eval_type = std::string(eval_task_display(request.task));
  run.model_id = std::move(*model_id);
  run.source_id = request.source_id;
  run.golden_source = request.golden_source;
  run.metrics = inference_run_metrics(report);
  run.created_at = catalog::now_stamp();
  if (auto written = record_run(ctx, run, {}); !written) return fail(std::move(written.error()));
  return report;
}

}  // namespace tavro::eval
