#include "numerics/retrieval_metrics.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tavro::numerics {

namespace {

std::unordered_set<std::string_view> relevant_ids(const std::vector<RelevantItem>& relevant) {
  std::unordered_set<std::string_view> ids;
  for (const auto& item : relevant)
    if (item.grade > 0) ids.insert(item.id);
  return ids;
}

std::uint64_t hits_in_prefix(const std::vector<std::string>& ranked,
                             const std::unordered_set<std::string_view>& ids, std::uint64_t k) {
  const auto len = std::min<std::uint64_t>(ranked.size(), k);
  std::uint64_t hits = 0;
  for (std::uint64_t i = 0; i < len; ++i) hits += ids.contains(ranked[i]) ? 1 : 0;
  return hits;
}

}  // namespace

RetrievalMetrics query_retrieval_metrics(const std::vector<std::string>& ranked,
                                         const std::vector<RelevantItem>& relevant,
                                         std::uint64_t k) {
  const auto ids = relevant_ids(relevant);
  const auto len = std::min<std::uint64_t>(ranked.size(), k);
  RetrievalMetrics m;
  const auto hits = hits_in_prefix(ranked, ids, k);
  if (!ids.empty()) m.recall = static_cast<double>(hits) / static_cast<double>(ids.size());
  if (k != 0) m.precision = static_cast<double>(hits) / static_cast<double>(k);
  for (std::uint64_t i = 0; i < len; ++i) {
    if (ids.contains(ranked[i])) {
      m.reciprocal_rank = 1.0 / static_cast<double>(i + 1);
      break;
    }
  }
  std::unordered_map<std::string_view, std::int32_t> grades;
  for (const auto& item : relevant) grades[item.id] = item.grade;
  double dcg = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    const auto g = grades.find(ranked[i]);
    const double gain = g == grades.end() ? 0.0 : static_cast<double>(g->second);
    dcg += gain / std::log2(static_cast<double>(i + 2));
  }
  std::vector<double> ideal;
  ideal.reserve(relevant.size());
  for (const auto& item : relevant) ideal.push_back(static_cast<double>(item.grade));
  std::sort(ideal.begin(), ideal.end(), std::greater<>());
  double idcg = 0;
  const auto ideal_len = std::min<std::uint64_t>(ideal.size(), k);
  for (std::uint64_t i = 0; i < ideal_len; ++i)
    idcg += ideal[i] / std::log2(static_cast<double>(i + 2));
  if (idcg > 0) m.ndcg = dcg / idcg;
  return m;
}

std::vector<std::pair<std::uint64_t, double>> recall_curve(
    const std::vector<std::string>& ranked, const std::vector<RelevantItem>& relevant,
    const std::vector<std::uint64_t>& ks) {
  const auto ids = relevant_ids(relevant);
  std::vector<std::pair<std::uint64_t, double>> out;
  out.reserve(ks.size());
  for (auto k : ks) {
    const double recall = ids.empty() ? 0.0
                                      : static_cast<double>(hits_in_prefix(ranked, ids, k)) /
                                            static_cast<double>(ids.size());
    out.emplace_back(k, recall);
  }
  return out;
}

RetrievalMetrics mean_retrieval_metrics(const std::vector<RetrievalMetrics>& per_query) {
  RetrievalMetrics sum;
  if (per_query.empty()) return sum;
  for (const auto& m : per_query) {
    sum.recall += m.recall;
    sum.precision += m.precision;
    sum.reciprocal_rank += m.reciprocal_rank;
    sum.ndcg += m.ndcg;
  }
  const auto n = static_cast<double>(per_query.size());
  return {sum.recall / n, sum.precision / n, sum.reciprocal_rank / n, sum.ndcg / n};
}

ClassificationMetrics classification_metrics(const std::vector<std::string>& predicted,
                                             const std::vector<std::string>& gold) {
  const std::size_t n = std::min(predicted.size(), gold.size());
  ClassificationMetrics out;
  std::size_t correct = 0;
  for (std::size_t i = 0; i < n; ++i) correct += predicted[i] == gold[i] ? 1 : 0;
  out.accuracy =
      static_cast<double>(correct) / static_cast<double>(predicted.empty() ? 1 : predicted.size());
  for (const auto& label : gold) {
    if (out.per_class.contains(label)) continue;
    std::uint64_t tp = 0, fp = 0, fn = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool p = predicted[i] == label;
      const bool g = gold[i] == label;
      tp += p && g;
      fp += p && !g;
      fn += !p && g;
    }
    ClassMetrics c;
    if (tp + fp != 0) c.precision = static_cast<double>(tp) / static_cast<double>(tp + fp);
    if (tp + fn != 0) c.recall = static_cast<double>(tp) / static_cast<double>(tp + fn);
    if (c.precision + c.recall != 0) c.f1 = 2 * c.precision * c.recall / (c.precision + c.recall);
    out.per_class.emplace(label, c);
  }
  double f1_sum = 0;
  for (const auto& [label, c] : out.per_class) f1_sum += c.f1;
  if (!out.per_class.empty()) out.macro_f1 = f1_sum / static_cast<double>(out.per_class.size());
  return out;
}

}  // namespace tavro::numerics
