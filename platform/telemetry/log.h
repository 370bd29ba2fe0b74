#pragma once

// Structured logging: events with a level, a target and named fields, inside
// named spans. Output is one line per event, as text or JSON.
//
//   tavro::log::info("tavro::catalog", "catalog opened", {{"backend", "sqlite"}});
//   tavro::log::Span span("catalog.transaction", {{"attempt", 1}});
//
// Spans nest per thread. Work moved to another thread carries its spans with
// SpanContext::current() and SpanContext::Enter.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavro::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
enum class Format : std::uint8_t { Text, Json };

// A field value: text, a signed or unsigned integer, a float or a flag.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string key;
  Value value;

  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  Field(std::string_view k, float v) : key(k), value(static_cast<double>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>)
      Field(std::string_view k, T v)
      : key(k), value(static_cast<std::int64_t>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
      Field(std::string_view k, T v)
      : key(k), value(static_cast<std::uint64_t>(v)) {}
};

using Fields = std::initializer_list<Field>;

// Output settings. Defaults: text, info, standard error.
void set_format(Format format);
void set_level(Level level);
Level level();
bool enabled(Level level);
// Sends output to the stream (tests); nullptr restores standard error.
void set_output(std::ostream* out);

// Parses "trace", "debug", "info", "warn"/"warning", "error" (any case).
bool parse_level(std::string_view text, Level& out);

void event(Level level, std::string_view target, std::string_view message, Fields fields = {});
inline void trace(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, Fields f = {}) {
  event(Level::Error, t, m, f);
}

struct SpanData;

// A span as an exporter sees it once it has ended. Ids are those of the
// W3C trace context; a root span has an all-zero parent id.
struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::array<std::uint8_t, 8> parent_span_id{};
  std::int64_t start_unix_nanos = 0;
  std::int64_t end_unix_nanos = 0;
  // The parent is a caller's span in another process.
  bool remote_parent = false;
};

// A caller's span that a span of ours continues, as the W3C trace context
// carries it.
struct RemoteParent {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  bool sampled = false;
};
// A "traceparent" header value ("00-<32 hex>-<16 hex>-<2 hex>"); nullopt
// for a malformed one, an unknown version 00 layout or all-zero ids.
std::optional<RemoteParent> parse_traceparent(std::string_view text);

// Receives the spans that end while it is installed. Only spans opened
// while a sink is installed, and while INFO events pass the level (the
// same directives as the console's), are recorded: a root span when
// sample_root says so, a child span when its parent was.
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  virtual bool sample_root(const std::array<std::uint8_t, 16>& trace_id) = 0;
  // Called on the thread that ends the span: only hand the record on.
  virtual void on_end(SpanRecord record) = 0;
};
// Installs the process's sink; nullptr removes it.
void set_span_sink(std::shared_ptr<SpanSink> sink);

// A named span, open from construction to destruction on the current thread.
// Work carried to another thread with SpanContext runs inside it, and an
// exported span ends only once that work has let go of it too.
class Span {
 public:
  explicit Span(std::string_view name, Fields fields = {});
  // A span that continues a caller's trace: recorded when the caller's
  // span was sampled.
  Span(std::string_view name, Fields fields, const RemoteParent& parent);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Adds a field after the fact (a row count known only at the end, say).
  void record(Field field);
  const std::string& name() const;

 private:
  std::shared_ptr<SpanData> data_;
};

// The chain of open spans of a thread, to re-enter on another thread.
class SpanContext {
 public:
  static SpanContext current();

  class Enter {
   public:
    explicit Enter(const SpanContext& ctx);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    std::vector<std::shared_ptr<SpanData>> saved_;
  };

 private:
  std::vector<std::shared_ptr<SpanData>> chain_;
};

}  // namespace tavro::log
