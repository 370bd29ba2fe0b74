#pragma once

// The seeded bootstrap: a 95 % interval of the mean of a sample by 10 000
// resamples with replacement, drawn from ChaCha12 re-created from one fixed
// seed for every run, so the same sample always gives the same interval.
// `bootstrap` pairs two evaluation runs' per-query results by query id and
// adds the Mann-Whitney p-value to the interval of the mean difference.
//
// The cost is 10 000 * n index draws; the loop looks at the caller's stop
// token between resamples, so a call given up on stops promptly.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "numerics/retrieval_metrics.h"

namespace tavro::numerics {

inline constexpr std::uint64_t kBootstrapResamples = 10000;
inline constexpr std::uint64_t kBootstrapLowPosition = 250;
inline constexpr std::uint64_t kBootstrapHighPosition = 9749;
inline constexpr int kBootstrapRounds = 12;
// SHA-256 of the text "tavro-server bootstrap resampling seed". Every
// interval the system reports depends on it: changing it changes them all.
inline constexpr std::array<std::uint8_t, 32> kBootstrapSeed = {
    0xe4, 0x3b, 0xa5, 0x7b, 0xca, 0x83, 0xca, 0xf8, 0xb3, 0xf4, 0x51, 0x8f, 0x24, 0x73, 0xfe, 0x9e,
    0xcc, 0x4b, 0xa8, 0x72, 0x90, 0x14, 0xa1, 0x8d, 0x72, 0x57, 0xe5, 0xf6, 0x18, 0xe6, 0x6f, 0x8d};

struct MeanInterval {
  double low = 0;
  double high = 0;
};
// Why no interval came out.
struct ResampleRefusal {
  std::string message;
};
struct ResampleStopped {};
using ResampleOutcome = std::variant<MeanInterval, ResampleRefusal, ResampleStopped>;

// Over n >= 1 samples.
ResampleOutcome bootstrap_mean_interval(std::span<const double> samples,
                                        const std::stop_token& stop = {});

// One query's retrieval metrics of one run.
struct QueryMetrics {
  std::string query_id;
  RetrievalMetrics metrics;
};

struct BootstrapResult {
  double p_value = 1;
  double ci_low = 0;
  double ci_high = 0;
};

using MetricPick = double (*)(const RetrievalMetrics&);

// Absent when no query pairs up, an interval is refused, the rank test
// refuses, or the stop token stops the resampling.
std::optional<BootstrapResult> bootstrap(std::span<const QueryMetrics> first,
                                         std::span<const QueryMetrics> second, MetricPick metric,
                                         const std::stop_token& stop = {});

// recall, precision, reciprocal rank, nDCG; absent as soon as one is.
std::optional<std::array<BootstrapResult, 4>> compare_metric_intervals(
    std::span<const QueryMetrics> first, std::span<const QueryMetrics> second,
    const std::stop_token& stop = {});

}  // namespace tavro::numerics
