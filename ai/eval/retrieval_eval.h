#pragma once

// Retrieval evaluation: one embedding table of a source against a golden
// query set. Each golden query is encoded with the model that made the
// table's vectors, searched in the table with cut-off k and scored against
// its relevance judgements; the run is recorded with one per-query row per
// golden query.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/eval/eval_run.h"
#include "base/tavro_error.h"
#include "db/catalog/repo/eval_rows.h"
#include "db/catalog/repo/result_table_row.h"
#include "numerics/retrieval_metrics.h"

namespace tavro::eval {

// How each golden query is searched: approximately, through the table's
// segment indexes when it has them (with an optional oversample
// override), or by an exact scan of the whole table.
struct SearchMethod {
  bool exact = false;
  std::optional<std::uint64_t> oversample;
  bool operator==(const SearchMethod&) const = default;
};

using QueryCohorts = std::unordered_map<std::string, std::map<std::string, std::string>>;

struct EmbeddingEvalRequest {
  SearchMethod method;
  std::string source_id;
  std::string golden_source;
  // None: the source's newest ready embedding table.
  std::optional<std::string> embedding_table;
  QueryCohorts cohorts;
  std::uint64_t k = 0;
};

// The cut-offs of every query's recall curve.
inline constexpr std::uint64_t kRecallCutoffs[] = {1, 3, 5, 10};

struct PerQueryResult {
  std::string query_id;
  std::vector<std::pair<std::uint64_t, double>> recall_curve;
  numerics::RetrievalMetrics metrics;
  // The nearest hit's distance; 0 when the search returned nothing.
  double distance = 0;
  std::optional<std::map<std::string, std::string>> cohorts;
};

struct RetrievalReport {
  std::string run_id;
  std::vector<PerQueryResult> per_query;
  numerics::RetrievalMetrics aggregate;
};

// The model that encodes queries for the table: the one its producer
// recorded (through a propagated table to the table it propagated), as
// recorded and as classified; NoQueryEncoder for a table whose vectors no
// model made.
struct QueryEncoderModel {
  std::string recorded;
  std::string reference;
};
[[nodiscard]] Result<QueryEncoderModel> resolve_query_encoder(const EvalContext& ctx,
                                                              const catalog::ResultTableRow& table);

// Keys in byte order: distance, mrr, ndcg, recall@1, recall@10, recall@3,
// recall@5; the tags as a JSON object, "{}" without.
[[nodiscard]] std::vector<catalog::EvalPerQueryRow> build_per_query_rows(
    const std::string& run_id, const std::vector<PerQueryResult>& results);

// recall_at_k, precision_at_k, mrr, ndcg.
[[nodiscard]] std::string retrieval_run_metrics(const numerics::RetrievalMetrics& aggregate);

// Nothing is written until every query is scored; then the run row and
// its per-query rows are written in one catalog transaction.
[[nodiscard]] Result<RetrievalReport> evaluate_retrieval(const EvalContext& ctx,
                                                         const EmbeddingEvalRequest& request);

}  // namespace tavro::eval
