#include "ai/eval/calibration_eval.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/eval/golden_set.h"
#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/catalog/backend/statement_cancel.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/eval_repo.h"
#include "db/catalog/tenant_catalog.h"
#include "db/session/session.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::eval {

namespace {

constexpr std::string_view kTarget = "tavro_ai::eval";

// A draws cell: a JSON array of numbers, integers widened.
Result<std::vector<double>> parse_draws(std::string_view text, std::string_view record_id) {
  auto refused = [&](std::string_view why) {
    return fail(eval_error(
        fmt::format("calibration draws JSON parse failed for record {}: {}", record_id, why)));
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return refused(e.what());
  }
  if (!parsed.is_array()) return refused("expected an array of numbers");
  std::vector<double> draws;
  draws.reserve(parsed.size());
  for (const auto& v : parsed) {
    if (!v.is_number()) return refused("expected an array of numbers");
    draws.push_back(v.get<double>());
  }
  return draws;
}

numerics::CohortTags tags_of(const CohortMap& cohorts, const std::string& record_id) {
  const auto it = cohorts.find(record_id);
  return it == cohorts.end() ? numerics::CohortTags{} : it->second;
}

// The predictions of one batch, appended in row order.
Status read_batch(const arrow::RecordBatch& batch, const CalibrationEvalRequest& request,
                  std::vector<numerics::CalibrationRecord>& out) {
  auto ids = column_value_text(batch, "record_id");
  if (!ids) return fail(std::move(ids.error()));
  if (request.shape == CalibrationShape::Sample) {
    auto draws = column_value_text(batch, "draws");
    if (!draws) return fail(std::move(draws.error()));
    auto outcomes = numeric_column_values(batch, "outcome");
    if (!outcomes) return fail(std::move(outcomes.error()));
    const auto n = std::min({ids->size(), draws->size(), outcomes->size()});
    for (std::size_t i = 0; i < n; ++i) {
      auto parsed = parse_draws((*draws)[i], (*ids)[i]);
      if (!parsed) return fail(std::move(parsed.error()));
      out.push_back({(*ids)[i], numerics::SampleForecast{std::move(*parsed)}, (*outcomes)[i],
                     tags_of(request.cohorts, (*ids)[i])});
    }
    return {};
  }
  auto means = numeric_column_values(batch, "mean");
  if (!means) return fail(std::move(means.error()));
  auto sds = numeric_column_values(batch, "sd");
  if (!sds) return fail(std::move(sds.error()));
  auto outcomes = numeric_column_values(batch, "outcome");
  if (!outcomes) return fail(std::move(outcomes.error()));
  const auto n = std::min({ids->size(), means->size(), sds->size(), outcomes->size()});
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({(*ids)[i], numerics::GaussianForecast{(*means)[i], (*sds)[i]}, (*outcomes)[i],
                   tags_of(request.cohorts, (*ids)[i])});
  return {};
}

}  // namespace

std::string_view calibration_shape_display(CalibrationShape shape) {
  return shape == CalibrationShape::Gaussian ? "calibration_gaussian" : "calibration_sample";
}

std::vector<catalog::EvalPerQueryRow> build_calibration_per_query_rows(
    const std::string& run_id, const std::vector<numerics::CalibrationScore>& rows) {
  std::vector<catalog::EvalPerQueryRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // nlohmann's object keeps its keys in byte order, and writes a NaN or
    // an infinity as null.
    nlohmann::json cohorts = nlohmann::json::object();
    for (const auto& [tag, value] : row.cohorts) cohorts[tag] = value;
    nlohmann::json metrics = {{"coverage", row.covered ? 1.0 : 0.0},
                              {"crps", row.crps},
                              {"interval_width", row.interval_width},
                              {"nll", row.nll},
                              {"pit", row.pit}};
    out.push_back({run_id, row.record_id, cohorts.dump(), metrics.dump()});
  }
  return out;
}

std::string calibration_run_metrics(const numerics::CalibrationReport& report) {
  nlohmann::ordered_json metrics;
  metrics["n"] = report.n;
  metrics["crps"] = report.crps;
  metrics["nll"] = report.nll;
  metrics["adaptive_ece"] = report.adaptive_ece;
  metrics["sharpness"] = report.sharpness;
  metrics["coverage"] = report.coverage;
  return metrics.dump();
}

Result<numerics::CalibrationReport> evaluate_calibration(const EvalContext& ctx,
                                                         CalibrationEvalRequest request) {
  // The catalog work below reads its tenant from this scope.
  db::TenantScope scope(ctx.tenant);
  auto schema = table_schema(ctx, request.golden_source);
  if (!schema) return fail(std::move(schema.error()));
  if (auto ok = require_golden_column(**schema, "record_id", *arrow::utf8()); !ok)
    return fail(std::move(ok.error()));
  const auto table = quote_dotted_name(request.golden_source);
  const auto sql =
      request.shape == CalibrationShape::Sample
          ? fmt::format(R"(SELECT "record_id", "draws", "outcome" FROM {})", table)
          : fmt::format(R"(SELECT "record_id", "mean", "sd", "outcome" FROM {})", table);
  auto batches = run_golden_statement(ctx, sql);
  if (!batches) return fail(std::move(batches.error()));
  std::vector<numerics::CalibrationRecord> predictions;
  for (const auto& batch : *batches)
    if (auto ok = read_batch(batch, request, predictions); !ok) return fail(std::move(ok.error()));
  batches->clear();

  auto run_id = new_uuid_v4_text();
  log::info(kTarget, "calibration evaluation scoring",
            {{"eval_run_id", run_id}, {"records", std::to_string(predictions.size())}});
  auto report =
      numerics::calibration_report(run_id, predictions, catalog::StatementCancelScope::current());
  if (!report) return fail(std::move(report.error()));

  catalog::EvalRunRow run;
  run.run_id = run_id;
  run.eval_type = std::string(calibration_shape_display(request.shape));
  run.source_id = std::move(request.source_id);
  run.golden_source = std::move(request.golden_source);
  run.metrics = calibration_run_metrics(*report);
  run.created_at = catalog::now_stamp();
  const auto rows = build_calibration_per_query_rows(run_id, report->rows);
  if (auto written = record_run(ctx, run, rows); !written) return fail(std::move(written.error()));
  return report;
}

}  // namespace tavro::eval
