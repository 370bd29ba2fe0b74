#include "platform/telemetry/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace tavro::log {

struct SpanData {
  std::string name;
  std::vector<Field> fields;
  std::mutex mu;  // record() may race with a child thread rendering the chain
};

namespace {

std::atomic<Level> g_level{Level::Info};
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
  return static_cast<int>(l) >= static_cast<int>(g_level.load());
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
  if (!enabled(level)) return;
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

Span::Span(std::string_view name, Fields fields) : data_(std::make_shared<SpanData>()) {
  data_->name = name;
  data_->fields.assign(fields.begin(), fields.end());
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
