#pragma once

// A small metrics registry with the Prometheus text exposition format
// (version 0.0.4). Families are registered once by name; each holds series
// keyed by their label values. Counters and gauges are updated with atomic
// operations from any thread; a collector is asked for its series at every
// gather.
//
//   auto reg = std::make_shared<Registry>();
//   auto requests = reg->counter("x_total", "Requests.");
//   (*requests)->inc();
//   std::string text = reg->encode();

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::metrics {

// A float that several threads add to without a lock.
class AtomicDouble {
 public:
  void add(double v);
  void set(double v) { bits_.store(to_bits(v), std::memory_order_relaxed); }
  double get() const { return from_bits(bits_.load(std::memory_order_relaxed)); }

 private:
  static std::uint64_t to_bits(double v);
  static double from_bits(std::uint64_t b);
  std::atomic<std::uint64_t> bits_{0};
};

class Counter {
 public:
  void inc(double by = 1) { value_.add(by); }
  double get() const { return value_.get(); }

 private:
  AtomicDouble value_;
};

class Gauge {
 public:
  void set(double v) { value_.set(v); }
  double get() const { return value_.get(); }

 private:
  AtomicDouble value_;
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);
  const std::vector<double>& bounds() const { return bounds_; }
  // Cumulative counts per bound, then the +Inf count.
  std::vector<std::uint64_t> cumulative() const;
  double sum() const { return sum_.get(); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, then +Inf
  AtomicDouble sum_;
};

enum class Kind : std::uint8_t { Counter, Gauge, Histogram };

// A family whose series are told by one label. Series appear on first use.
template <typename M>
class Family {
 public:
  explicit Family(std::string label) : label_(std::move(label)) {}
  M& with(std::string_view value);
  // Removes every series (a sampled family refilled at each scrape).
  void reset();
  const std::string& label() const { return label_; }
  std::vector<std::pair<std::string, double>> snapshot() const;

 private:
  std::string label_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<M>, std::less<>> series_;
};

// One sample of a collected family.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
using Collector = std::function<std::vector<Sample>()>;

class Registry {
 public:
  // Each fails with "duplicate metrics collector registration attempted"
  // when the name is taken, or "invalid metric name: {}".
  [[nodiscard]] Result<std::shared_ptr<Counter>> counter(std::string name, std::string help);
  [[nodiscard]] Result<std::shared_ptr<Gauge>> gauge(std::string name, std::string help);
  [[nodiscard]] Result<std::shared_ptr<Histogram>> histogram(std::string name, std::string help,
                                                             std::vector<double> bounds);
  [[nodiscard]] Result<std::shared_ptr<Family<Counter>>> counter_family(std::string name,
                                                                        std::string help,
                                                                        std::string label);
  [[nodiscard]] Result<std::shared_ptr<Family<Gauge>>> gauge_family(std::string name,
                                                                    std::string help,
                                                                    std::string label);
  [[nodiscard]] Status collector(std::string name, std::string help, Kind kind, Collector collect);

  // Every family in registration order, in the text exposition format.
  std::string encode() const;

 private:
  struct Entry;
  [[nodiscard]] Status reserve(const std::string& name);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Escapes a label value for the text format (backslash, quote, newline).
std::string escape_label_value(std::string_view v);
// A sample value: integers without a fraction, +Inf/-Inf/NaN spelled out.
std::string format_value(double v);

}  // namespace tavro::metrics
