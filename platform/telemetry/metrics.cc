#include "platform/telemetry/metrics.h"

#include <bit>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tavro::metrics {

std::uint64_t AtomicDouble::to_bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}
double AtomicDouble::from_bits(std::uint64_t b) {
  return std::bit_cast<double>(b);
}

void AtomicDouble::add(double v) {
  std::uint64_t old = bits_.load(std::memory_order_relaxed);
  while (
      !bits_.compare_exchange_weak(old, to_bits(from_bits(old) + v), std::memory_order_relaxed)) {
  }
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::observe(double v) {
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.add(v);
}

std::vector<std::uint64_t> Histogram::cumulative() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  std::uint64_t acc = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    acc += counts_[i].load(std::memory_order_relaxed);
    out[i] = acc;
  }
  return out;
}

template <typename M>
M& Family<M>::with(std::string_view value) {
  std::lock_guard lock(mu_);
  auto it = series_.find(value);
  if (it == series_.end()) it = series_.emplace(std::string(value), std::make_unique<M>()).first;
  return *it->second;
}

template <typename M>
void Family<M>::reset() {
  std::lock_guard lock(mu_);
  series_.clear();
}

template <typename M>
std::vector<std::pair<std::string, double>> Family<M>::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [k, m] : series_) out.emplace_back(k, m->get());
  return out;
}

template class Family<Counter>;
template class Family<Gauge>;

struct Registry::Entry {
  std::string name;
  std::string help;
  Kind kind;
  std::variant<std::shared_ptr<Counter>, std::shared_ptr<Gauge>, std::shared_ptr<Histogram>,
               std::shared_ptr<Family<Counter>>, std::shared_ptr<Family<Gauge>>, Collector>
      value;
};

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string escape_help(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string_view kind_text(Kind k) {
  switch (k) {
    case Kind::Counter: return "counter";
    case Kind::Gauge: return "gauge";
    case Kind::Histogram: return "histogram";
  }
  return "untyped";
}

void line(std::string& out, std::string_view name,
          const std::vector<std::pair<std::string, std::string>>& labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) out += ',';
      out += labels[i].first;
      out += "=\"";
      out += escape_label_value(labels[i].second);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += format_value(value);
  out += '\n';
}

}  // namespace

std::string escape_label_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string format_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

Status Registry::reserve(const std::string& name) {
  if (!valid_name(name))
    return fail(TavroError::other(fmt::format("invalid metric name: {}", name)));
  for (const auto& e : entries_)
    if (e->name == name)
      return fail(TavroError::other("duplicate metrics collector registration attempted"));
  return {};
}

#define TAVRO_REGISTER(KIND, VALUE)                                                   \
  std::lock_guard lock(mu_);                                                          \
  if (auto s = reserve(name); !s) return std::unexpected(std::move(s.error()));       \
  auto value = VALUE;                                                                 \
  entries_.push_back(                                                                 \
      std::make_shared<Entry>(Entry{std::move(name), std::move(help), KIND, value})); \
  return value;

Result<std::shared_ptr<Counter>> Registry::counter(std::string name, std::string help){
    TAVRO_REGISTER(Kind::Counter, std::make_shared<Counter>())}

Result<std::shared_ptr<Gauge>> Registry::gauge(std::string name, std::string help){
    TAVRO_REGISTER(Kind::Gauge, std::make_shared<Gauge>())}

Result<std::shared_ptr<Histogram>> Registry::histogram(std::string name, std::string help,
                                                       std::vector<double> bounds){
    TAVRO_REGISTER(Kind::Histogram, std::make_shared<Histogram>(std::move(bounds)))}

Result<std::shared_ptr<Family<Counter>>> Registry::counter_family(std::string name,
                                                                  std::string help,
                                                                  std::string label){
    TAVRO_REGISTER(Kind::Counter, std::make_shared<Family<Counter>>(std::move(label)))}

Result<std::shared_ptr<Family<Gauge>>> Registry::gauge_family(std::string name, std::string help,
                                                              std::string label){
    TAVRO_REGISTER(Kind::Gauge, std::make_shared<Family<Gauge>>(std::move(label)))}
#undef TAVRO_REGISTER

Status Registry::collector(std::string name, std::string help, Kind kind, Collector collect) {
  std::lock_guard lock(mu_);
  if (auto s = reserve(name); !s) return s;
  entries_.push_back(
      std::make_shared<Entry>(Entry{std::move(name), std::move(help), kind, std::move(collect)}));
  return {};
}

std::string Registry::encode() const {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::string out;
  for (const auto& e : entries) {
    std::string body;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::shared_ptr<Counter>> ||
                        std::is_same_v<T, std::shared_ptr<Gauge>>) {
            line(body, e->name, {}, v->get());
          } else if constexpr (std::is_same_v<T, std::shared_ptr<Histogram>>) {
            auto counts = v->cumulative();
            for (std::size_t i = 0; i < v->bounds().size(); ++i)
              line(body, e->name + "_bucket", {{"le", format_value(v->bounds()[i])}},
                   static_cast<double>(counts[i]));
            line(body, e->name + "_bucket", {{"le", "+Inf"}}, static_cast<double>(counts.back()));
            line(body, e->name + "_sum", {}, v->sum());
            line(body, e->name + "_count", {}, static_cast<double>(counts.back()));
          } else if constexpr (std::is_same_v<T, Collector>) {
            for (const auto& s : v()) line(body, e->name, s.labels, s.value);
          } else {
            for (const auto& [label, value] : v->snapshot())
              line(body, e->name, {{v->label(), label}}, value);
          }
        },
        e->value);
    // A family without series is left out whole, as the common client
    // libraries do, so a scrape never shows a type without samples.
    if (body.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", e->name, escape_help(e->help), e->name,
                       kind_text(e->kind));
    out += body;
  }
  return out;
}

}  // namespace tavro::metrics
