#include "ai/eval/compare_eval.h"

#include <cmath>
#include <limits>
#include <utility>

#include "db/catalog/backend/statement_cancel.h"

namespace tavro::eval {

namespace {

std::vector<numerics::QueryMetrics> paired_entries(const RetrievalReport& report) {
  std::vector<numerics::QueryMetrics> out;
  out.reserve(report.per_query.size());
  for (const auto& q : report.per_query) out.push_back({q.query_id, q.metrics});
  return out;
}

MetricDelta delta_of(double first, double other) {
  MetricDelta d;
  d.delta = other - first;
  d.relative = std::fabs(first) > std::numeric_limits<double>::epsilon() ? d.delta / first : 0.0;
  return d;
}

}  // namespace

VersusFirst compare_reports(const RetrievalReport& first, const RetrievalReport& other) {
  const auto& a = first.aggregate;
  const auto& b = other.aggregate;
  VersusFirst out;
  out.deltas = {delta_of(a.recall, b.recall), delta_of(a.precision, b.precision),
                delta_of(a.reciprocal_rank, b.reciprocal_rank), delta_of(a.ndcg, b.ndcg)};
  const auto x = paired_entries(first);
  const auto y = paired_entries(other);
  out.tests = numerics::compare_metric_intervals(x, y, catalog::StatementCancelScope::current());
  return out;
}

Result<std::vector<TableComparison>> evaluate_compare(const EvalContext& ctx,
                                                      const CompareEvalRequest& request) {
  if (request.embedding_tables.size() < 2)
    return fail(eval_error("eval_compare requires at least 2 embedding tables"));
  std::vector<TableComparison> out;
  out.reserve(request.embedding_tables.size());
  for (const auto& table : request.embedding_tables) {
    EmbeddingEvalRequest one;
    one.method = request.method;
    one.source_id = request.source_id;
    one.golden_source = request.golden_source;
    one.embedding_table = table;
    one.k = request.k;
    auto report = evaluate_retrieval(ctx, one);
    if (!report) return fail(std::move(report.error()));
    out.push_back({table, std::move(*report), std::nullopt});
  }
  for (std::size_t i = 1; i < out.size(); ++i)
    out[i].versus_first = compare_reports(out.front().report, out[i].report);
  return out;
}

}  // namespace tavro::eval
