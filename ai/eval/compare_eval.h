#pragma once

// Comparison of embedding tables of one source on one golden set: each
// table is evaluated in turn (each run recorded on its own), and every
// table after the first is compared with it: the differences of the four
// mean metrics and, over the queries both answered, paired rank tests with
// bootstrap intervals.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/eval/retrieval_eval.h"
#include "numerics/bootstrap.h"

namespace tavro::eval {

struct CompareEvalRequest {
  SearchMethod method;
  // In the client's order; a table named twice is evaluated twice.
  std::vector<std::string> embedding_tables;
  std::string source_id;
  std::string golden_source;
  std::uint64_t k = 0;
};

struct MetricDelta {
  double delta = 0;
  // delta over the first table's value; 0 when that value is about 0.
  double relative = 0;
};

// recall_at_k, precision_at_k, mrr, ndcg, in that order.
struct VersusFirst {
  std::array<MetricDelta, 4> deltas;
  std::optional<std::array<numerics::BootstrapResult, 4>> tests;
};

struct TableComparison {
  std::string table;
  RetrievalReport report;
  std::optional<VersusFirst> versus_first;
};

// The comparison of one report with the first's.
[[nodiscard]] VersusFirst compare_reports(const RetrievalReport& first,
                                          const RetrievalReport& other);

// Eval "eval_compare requires at least 2 embedding tables" for fewer; the
// first failing table ends the call, and earlier tables' runs stay.
[[nodiscard]] Result<std::vector<TableComparison>> evaluate_compare(
    const EvalContext& ctx, const CompareEvalRequest& request);

}  // namespace tavro::eval
