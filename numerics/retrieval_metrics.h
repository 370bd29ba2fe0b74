#pragma once

// Metric arithmetic of the evaluations against a golden set: one query's
// ranked ids against its graded relevance judgements, their mean over
// queries, and accuracy with per-class precision, recall and F1 of class
// labels. None of these fails.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavro::numerics {

struct RelevantItem {
  std::string id;
  std::int32_t grade = 0;  // > 0: relevant; every grade counts towards nDCG
};

struct RetrievalMetrics {
  double recall = 0;
  double precision = 0;
  double reciprocal_rank = 0;
  double ndcg = 0;
  bool operator==(const RetrievalMetrics&) const = default;
};

RetrievalMetrics query_retrieval_metrics(const std::vector<std::string>& ranked,
                                         const std::vector<RelevantItem>& relevant,
                                         std::uint64_t k);
std::vector<std::pair<std::uint64_t, double>> recall_curve(
    const std::vector<std::string>& ranked, const std::vector<RelevantItem>& relevant,
    const std::vector<std::uint64_t>& ks);
RetrievalMetrics mean_retrieval_metrics(const std::vector<RetrievalMetrics>& per_query);

struct ClassMetrics {
  double precision = 0;
  double recall = 0;
  double f1 = 0;
  bool operator==(const ClassMetrics&) const = default;
};

struct ClassificationMetrics {
  std::map<std::string, ClassMetrics> per_class;
  double accuracy = 0;
  double macro_f1 = 0;
};

// Paired by position; the classes are the distinct gold labels.
ClassificationMetrics classification_metrics(const std::vector<std::string>& predicted,
                                             const std::vector<std::string>& gold);

}  // namespace tavro::numerics
