#include "numerics/bootstrap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <string_view>

#include "numerics/chacha.h"
#include "numerics/mann_whitney.h"
#include "numerics/total_order.h"

namespace tavro::numerics {

namespace {

// The indices ChaChaRng::index_below would draw one after another, made a
// batch at a time: the batch's values are tested without a branch and the
// accepted ones kept in order, so the same values yield the same indices
// in the same order. Values drawn past the last index used are never read.
class IndexDraws {
 public:
  IndexDraws(ChaChaRng& rng, std::uint64_t n)
      : rng_(rng), n_(n), zone_((n << std::countl_zero(n)) - 1) {}

  std::uint64_t next() {
    if (pos_ == have_) refill();
    return indices_[pos_++];
  }

 private:
  static constexpr std::size_t kBatch = 512;
  void refill() {
    pos_ = 0;
    do {
      rng_.fill_u64(values_.data(), kBatch);
      have_ = 0;
      for (const auto v : values_) {
        const auto product = static_cast<unsigned __int128>(v) * n_;
        indices_[have_] = static_cast<std::uint64_t>(product >> 64);
        have_ += static_cast<std::uint64_t>(product) <= zone_ ? 1 : 0;
      }
    } while (have_ == 0);
  }

  ChaChaRng& rng_;
  std::uint64_t n_;
  std::uint64_t zone_;
  std::array<std::uint64_t, kBatch> values_{};
  std::array<std::uint64_t, kBatch> indices_{};
  std::size_t have_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

ResampleOutcome bootstrap_mean_interval(std::span<const double> samples,
                                        const std::stop_token& stop) {
  for (double x : samples)
    if (!is_finite_bits(x))
      return ResampleRefusal{"bootstrap requires finite (non-NaN, non-infinite) samples"};
  std::vector<double> sorted(samples.begin(), samples.end());
  sort_total_order(sorted);
  ChaChaRng rng(kBootstrapSeed, kBootstrapRounds, 0);
  const std::uint64_t n = sorted.size();
  IndexDraws draws(rng, n);
  const auto count = static_cast<double>(n);
  std::vector<double> statistics;
  statistics.reserve(kBootstrapResamples);
  for (std::uint64_t r = 0; r < kBootstrapResamples; ++r) {
    if (stop.stop_requested()) return ResampleStopped{};
    // The resample's mean, summed in draw order as it is drawn: the same
    // sum as over a resample buffer, without the buffer.
    double sum = -0.0;
    for (std::uint64_t i = 0; i < n; ++i) sum += sorted[draws.next()];
    statistics.push_back(sum / count);
  }
  for (double s : statistics)
    if (std::isnan(s))
      return ResampleRefusal{
          "bootstrap statistic_fn produced a NaN value from finite resampled inputs"};
  sort_total_order(statistics);
  return MeanInterval{statistics[std::min<std::uint64_t>(9999, kBootstrapLowPosition)],
                      statistics[std::min<std::uint64_t>(9999, kBootstrapHighPosition)]};
}

std::optional<BootstrapResult> bootstrap(std::span<const QueryMetrics> first,
                                         std::span<const QueryMetrics> second, MetricPick metric,
                                         const std::stop_token& stop) {
  // The last result of a query id in the second run's order wins.
  std::map<std::string_view, const QueryMetrics*> index;
  for (const auto& b : second) index[b.query_id] = &b;
  std::vector<double> first_values, second_values, differences;
  for (const auto& a : first) {
    const auto it = index.find(a.query_id);
    if (it == index.end()) continue;
    const double x = metric(a.metrics);
    const double y = metric(it->second->metrics);
    first_values.push_back(x);
    second_values.push_back(y);
    differences.push_back(y - x);
  }
  if (differences.empty()) return std::nullopt;
  const auto interval = bootstrap_mean_interval(differences, stop);
  const auto* ends = std::get_if<MeanInterval>(&interval);
  if (ends == nullptr) return std::nullopt;
  const auto test = mann_whitney_u(first_values, second_values);
  if (!test) return std::nullopt;
  return BootstrapResult{test->p_value, ends->low, ends->high};
}

std::optional<std::array<BootstrapResult, 4>> compare_metric_intervals(
    std::span<const QueryMetrics> first, std::span<const QueryMetrics> second,
    const std::stop_token& stop) {
  constexpr std::array<MetricPick, 4> picks = {
      [](const RetrievalMetrics& m) { return m.recall; },
      [](const RetrievalMetrics& m) { return m.precision; },
      [](const RetrievalMetrics& m) { return m.reciprocal_rank; },
      [](const RetrievalMetrics& m) { return m.ndcg; },
  };
  std::array<BootstrapResult, 4> out{};
  for (std::size_t i = 0; i < picks.size(); ++i) {
    auto one = bootstrap(first, second, picks[i], stop);
    if (!one) return std::nullopt;
    out[i] = *one;
  }
  return out;
}

}  // namespace tavro::numerics
