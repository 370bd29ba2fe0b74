#include "platform/telemetry/log.h"

#include "platform/telemetry/log_filter.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

namespace tavro::log {

struct SpanData {
  std::string name;
  std::vector<Field> fields;
  std::mutex mu;  // record() may race with a child thread rendering the chain
  // Set when the span was opened under a sink and is sampled.
  bool sampled = false;
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::array<std::uint8_t, 8> parent_span_id{};
  std::int64_t start_unix_nanos = 0;
  bool remote_parent = false;

  ~SpanData();
};

namespace {

std::atomic<Level> g_level{Level::Info};
// Read on every event: a copy-on-write list behind an atomic pointer, with
// the lowest threshold of any entry kept apart for the target-less check.
std::atomic<std::shared_ptr<const std::vector<TargetLevel>>> g_targets{
    std::make_shared<const std::vector<TargetLevel>>()};
std::atomic<Level> g_lowest_target{Level::Error};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}
std::atomic<Format> g_format{Format::Text};

struct Output {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
};

std::shared_ptr<spdlog::logger> make_logger(std::ostream* out) {
  spdlog::sink_ptr sink;
  if (out) {
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out, /*force_flush=*/true);
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>("tavro", sink);
  // Lines are fully rendered here; spdlog only serialises and writes them.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

Output& output() {
  static Output o{{}, make_logger(nullptr)};
  return o;
}

thread_local std::vector<std::shared_ptr<SpanData>> t_spans;

struct SinkSlot {
  std::atomic<bool> installed{false};
  std::mutex mu;
  std::shared_ptr<SpanSink> sink;
};
SinkSlot& sink_slot() {
  static SinkSlot* slot = new SinkSlot();
  return *slot;
}
std::shared_ptr<SpanSink> current_sink() {
  auto& slot = sink_slot();
  if (!slot.installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(slot.mu);
  return slot.sink;
}

std::int64_t unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Random ids, never all zero (which the trace context reserves).
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
  std::array<std::uint8_t, N> out{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t v = rng();
      std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, N - i));
    }
  } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  return out;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", tm, micros % 1000000);
}

std::string text_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          bool plain = !x.empty() && x.find_first_of(" \t\n\"=") == std::string::npos;
          return plain ? x
                       : nlohmann::json(x).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

nlohmann::json json_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return fmt::format("{}", x);
        }
        return x;
      },
      v);
}

std::string render_text(Level level, std::string_view target, std::string_view message,
                        Fields fields) {
  std::string line = fmt::format("{} {:>5} ", timestamp(), level_name(level));
  for (std::size_t i = 0; i < t_spans.size(); ++i) {
    auto& span = *t_spans[i];
    std::lock_guard lock(span.mu);
    line += span.name;
    if (!span.fields.empty()) {
      line += '{';
      for (std::size_t j = 0; j < span.fields.size(); ++j) {
        if (j) line += ' ';
        line += fmt::format("{}={}", span.fields[j].key, text_value(span.fields[j].value));
      }
      line += '}';
    }
    line += ':';
  }
  if (!t_spans.empty()) line += ' ';
  line += fmt::format("{}: {}", target, message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.key, text_value(f.value));
  return line;
}

std::string render_json(Level level, std::string_view target, std::string_view message,
                        Fields fields) {
  nlohmann::json j;
  j["timestamp"] = timestamp();
  j["level"] = level_name(level);
  j["target"] = target;
  nlohmann::json f = nlohmann::json::object();
  f["message"] = message;
  for (const auto& field : fields) f[field.key] = json_value(field.value);
  j["fields"] = std::move(f);
  if (!t_spans.empty()) {
    nlohmann::json spans = nlohmann::json::array();
    for (const auto& s : t_spans) {
      std::lock_guard lock(s->mu);
      nlohmann::json span = nlohmann::json::object();
      span["name"] = s->name;
      for (const auto& field : s->fields) span[field.key] = json_value(field.value);
      spans.push_back(std::move(span));
    }
    j["span"] = spans.back();
    j["spans"] = std::move(spans);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void set_format(Format format) {
  g_format = format;
}
void set_level(Level level) {
  g_level = level;
}
Level level() {
  return g_level;
}
bool enabled(Level l) {
  const Level lowest = std::min(g_level.load(), g_lowest_target.load());
  return static_cast<int>(l) >= static_cast<int>(lowest);
}

void set_target_levels(std::vector<TargetLevel> levels) {
  Level lowest = Level::Error;
  for (const auto& t : levels) lowest = std::min(lowest, t.level);
  g_targets.store(std::make_shared<const std::vector<TargetLevel>>(std::move(levels)));
  g_lowest_target = lowest;
}

bool enabled(Level l, std::string_view target) {
  if (!enabled(l)) return false;
  const auto targets = g_targets.load();
  Level threshold = g_level.load();
  std::size_t matched = 0;
  for (const auto& t : *targets) {
    if (t.target.size() >= matched && target.starts_with(t.target)) {
      matched = t.target.size();
      threshold = t.level;
    }
  }
  return static_cast<int>(l) >= static_cast<int>(threshold);
}

Directives parse_directives(std::string_view text) {
  Directives out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view part = trimmed(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty()) {
      Level l;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (parse_level(part, l))
          out.level = l;
        else
          out.bad.emplace_back(part);
      } else {
        const std::string_view target = trimmed(part.substr(0, eq));
        if (!target.empty() && parse_level(trimmed(part.substr(eq + 1)), l))
          out.targets.push_back(TargetLevel{std::string(target), l});
        else
          out.bad.emplace_back(part);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void set_output(std::ostream* out) {
  auto& o = output();
  std::lock_guard lock(o.mu);
  o.logger = make_logger(out);
}

bool parse_level(std::string_view text, Level& out) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace")
    out = Level::Trace;
  else if (lower == "debug")
    out = Level::Debug;
  else if (lower == "info")
    out = Level::Info;
  else if (lower == "warn" || lower == "warning")
    out = Level::Warn;
  else if (lower == "error")
    out = Level::Error;
  else
    return false;
  return true;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  std::string line = g_format == Format::Json ? render_json(level, target, message, fields)
                                              : render_text(level, target, message, fields);
  std::shared_ptr<spdlog::logger> logger;
  {
    auto& o = output();
    std::lock_guard lock(o.mu);
    logger = o.logger;
  }
  logger->log(spdlog::level::info, line);
}

Span::Span(std::string_view name, Fields fields, const RemoteParent& parent)
    : data_(std::make_shared<SpanData>()) {
  data_->name = name;
  data_->fields.assign(fields.begin(), fields.end());
  if (current_sink() && enabled(Level::Info)) {
    data_->span_id = random_id<8>();
    data_->trace_id = parent.trace_id;
    data_->parent_span_id = parent.span_id;
    data_->remote_parent = true;
    data_->sampled = parent.sampled;
    data_->start_unix_nanos = unix_nanos();
  }
  t_spans.push_back(data_);
}

std::optional<RemoteParent> parse_traceparent(std::string_view text) {
  // version "-" trace-id "-" parent-id "-" flags, lower-case hex.
  if (text.size() != 55 || text[2] != '-' || text[35] != '-' || text[52] != '-')
    return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  auto bytes = [&](std::string_view h, std::uint8_t* out) {
    for (std::size_t i = 0; i < h.size(); i += 2) {
      int hi = hex(h[i]), lo = hex(h[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
  };
  std::uint8_t version = 0, flags = 0;
  RemoteParent out;
  if (!bytes(text.substr(0, 2), &version) || version != 0) return std::nullopt;
  if (!bytes(text.substr(3, 32), out.trace_id.data()) ||
      !bytes(text.substr(36, 16), out.span_id.data()) || !bytes(text.substr(53, 2), &flags))
    return std::nullopt;
  if (out.trace_id == std::array<std::uint8_t, 16>{} ||
      out.span_id == std::array<std::uint8_t, 8>{})
    return std::nullopt;
  out.sampled = (flags & 0x01) != 0;
  return out;
}

Span::Span(std::string_view name, Fields fields) : data_(std::make_shared<SpanData>()) {
  data_->name = name;
  data_->fields.assign(fields.begin(), fields.end());
  if (auto sink = current_sink(); sink && enabled(Level::Info)) {
    // The parent is the innermost open span that was itself recorded.
    const SpanData* parent = nullptr;
    for (auto it = t_spans.rbegin(); it != t_spans.rend() && !parent; ++it)
      if ((*it)->span_id != std::array<std::uint8_t, 8>{}) parent = it->get();
    data_->span_id = random_id<8>();
    if (parent) {
      data_->trace_id = parent->trace_id;
      data_->parent_span_id = parent->span_id;
      data_->sampled = parent->sampled;
    } else {
      data_->trace_id = random_id<16>();
      data_->sampled = sink->sample_root(data_->trace_id);
    }
    data_->start_unix_nanos = unix_nanos();
  }
  t_spans.push_back(data_);
}

Span::~Span() {
  // Spans close in reverse order of opening on their thread; a span moved off
  // its thread's stack (never done here) would simply be searched for.
  for (auto it = t_spans.rbegin(); it != t_spans.rend(); ++it) {
    if (*it == data_) {
      t_spans.erase(std::next(it).base());
      break;
    }
  }
}

// A span ends when nothing holds it any more: its own scope has closed and
// no work carried to another thread (SpanContext) still runs in it.
SpanData::~SpanData() {
  if (!sampled) return;
  auto sink = current_sink();
  if (!sink) return;
  SpanRecord record;
  record.name = std::move(name);
  record.fields = std::move(fields);
  record.trace_id = trace_id;
  record.span_id = span_id;
  record.parent_span_id = parent_span_id;
  record.start_unix_nanos = start_unix_nanos;
  record.end_unix_nanos = unix_nanos();
  record.remote_parent = remote_parent;
  sink->on_end(std::move(record));
}

void set_span_sink(std::shared_ptr<SpanSink> sink) {
  auto& slot = sink_slot();
  std::lock_guard lock(slot.mu);
  slot.installed.store(sink != nullptr, std::memory_order_release);
  slot.sink = std::move(sink);
}

void Span::record(Field field) {
  std::lock_guard lock(data_->mu);
  for (auto& f : data_->fields) {
    if (f.key == field.key) {
      f.value = std::move(field.value);
      return;
    }
  }
  data_->fields.push_back(std::move(field));
}

const std::string& Span::name() const {
  return data_->name;
}

SpanContext SpanContext::current() {
  SpanContext ctx;
  ctx.chain_ = t_spans;
  return ctx;
}

SpanContext::Enter::Enter(const SpanContext& ctx) : saved_(std::move(t_spans)) {
  t_spans = ctx.chain_;
}

SpanContext::Enter::~Enter() {
  t_spans = std::move(saved_);
}

}  // namespace tavro::log
