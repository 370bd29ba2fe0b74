#include "numerics/retrieval_metrics.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

namespace tavro::numerics {

namespace {

// The judged ids once each, in byte order: relevant when any judgement of
// the id is above 0, with the grade of its last judgement as its gain. A
// query judges a few ids, so a sorted array searched by halves beats
// hashing every ranked id.
struct Judged {
  struct Entry {
    std::string_view id;
    bool relevant = false;
    std::int32_t grade = 0;
  };
  std::vector<Entry> entries;
  std::uint64_t relevant_count = 0;

  explicit Judged(const std::vector<RelevantItem>& relevant) {
    entries.reserve(relevant.size());
    for (const auto& item : relevant) entries.push_back({item.id, item.grade > 0, item.grade});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.id < b.id; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (out > 0 && entries[out - 1].id == entries[i].id) {
        entries[out - 1].relevant = entries[out - 1].relevant || entries[i].relevant;
        entries[out - 1].grade = entries[i].grade;  // the later judgement
      } else {
        entries[out++] = entries[i];
      }
    }
    entries.resize(out);
    for (const auto& e : entries) relevant_count += e.relevant ? 1 : 0;
  }

  const Entry* find(std::string_view id) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), id,
                               [](const Entry& e, std::string_view v) { return e.id < v; });
    return it != entries.end() && it->id == id ? &*it : nullptr;
  }
};

}  // namespace

RetrievalMetrics query_retrieval_metrics(const std::vector<std::string>& ranked,
                                         const std::vector<RelevantItem>& relevant,
                                         std::uint64_t k) {
  const Judged judged(relevant);
  const auto len = std::min<std::uint64_t>(ranked.size(), k);
  RetrievalMetrics m;
  std::uint64_t hits = 0;
  double dcg = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    const auto* e = judged.find(ranked[i]);
    if (!e) continue;
    if (e->relevant) {
      ++hits;
      if (m.reciprocal_rank == 0) m.reciprocal_rank = 1.0 / static_cast<double>(i + 1);
    }
    dcg += static_cast<double>(e->grade) / std::log2(static_cast<double>(i + 2));
  }
  if (judged.relevant_count > 0)
    m.recall = static_cast<double>(hits) / static_cast<double>(judged.relevant_count);
  if (k != 0) m.precision = static_cast<double>(hits) / static_cast<double>(k);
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
  const Judged judged(relevant);
  std::uint64_t widest = 0;
  for (auto k : ks) widest = std::max(widest, k);
  // hits[i]: relevant ids among the first i ranked.
  const auto len = std::min<std::uint64_t>(ranked.size(), widest);
  std::vector<std::uint64_t> hits(len + 1, 0);
  for (std::uint64_t i = 0; i < len; ++i) {
    const auto* e = judged.find(ranked[i]);
    hits[i + 1] = hits[i] + (e && e->relevant ? 1 : 0);
  }
  std::vector<std::pair<std::uint64_t, double>> out;
  out.reserve(ks.size());
  for (auto k : ks) {
    const double recall = judged.relevant_count == 0
                              ? 0.0
                              : static_cast<double>(hits[std::min<std::uint64_t>(k, len)]) /
                                    static_cast<double>(judged.relevant_count);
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
