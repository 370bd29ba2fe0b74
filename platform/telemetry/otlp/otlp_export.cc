#include "platform/telemetry/otlp/otlp_export.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/version.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "platform/telemetry/log.h"

namespace tavro::telemetry {

namespace {

namespace otlp = ::opentelemetry::proto;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tavro_ai::telemetry";

std::optional<std::string> env_value(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}
// The first of the names that is set.
std::optional<std::string> env_first(const EnvLookup& env, std::string_view a, std::string_view b) {
  auto v = env_value(env, a);
  return v ? v : env_value(env, b);
}
// A positive integer setting; a value that does not parse keeps the default.
std::int64_t env_positive(std::optional<std::string> text, std::int64_t fallback) {
  if (!text) return fallback;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() && end == text->data() + text->size() && v > 0 ? v : fallback;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
// "k=v,k2=v2" as the OTEL_* variables write lists; entries without a key
// or "=" are skipped.
std::vector<std::pair<std::string, std::string>> key_values(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(entry.substr(0, eq));
    if (key.empty()) continue;
    out.emplace_back(percent_decoded(key), percent_decoded(trim(entry.substr(eq + 1))));
  }
  return out;
}

otlp::common::v1::KeyValue key_value(std::string_view key, const log::Value& value) {
  otlp::common::v1::KeyValue kv;
  kv.set_key(std::string(key));
  auto* v = kv.mutable_value();
  std::visit(
      [v](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          v->set_string_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          v->set_bool_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          v->set_double_value(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // OTLP integers are signed: a larger value goes as its digits.
          if (x > static_cast<std::uint64_t>(INT64_MAX)) {
            v->set_string_value(std::to_string(x));
          } else {
            v->set_int_value(static_cast<std::int64_t>(x));
          }
        } else {
          v->set_int_value(x);
        }
      },
      value);
  return kv;
}

struct Settings {
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_queue = 2048;
  std::size_t max_batch = 512;
  std::chrono::milliseconds export_timeout{10000};
  bool gzip = false;
};

Settings settings_from(const EnvLookup& env) {
  Settings s;
  s.schedule_delay =
      std::chrono::milliseconds(env_positive(env_value(env, "OTEL_BSP_SCHEDULE_DELAY"), 5000));
  s.max_queue =
      static_cast<std::size_t>(env_positive(env_value(env, "OTEL_BSP_MAX_QUEUE_SIZE"), 2048));
  s.max_batch = std::min<std::size_t>(
      s.max_queue, static_cast<std::size_t>(
                       env_positive(env_value(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"), 512)));
  auto otlp_timeout = env_positive(
      env_first(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"), 10000);
  auto bsp_timeout = env_positive(env_value(env, "OTEL_BSP_EXPORT_TIMEOUT"), 30000);
  s.export_timeout = std::chrono::milliseconds(std::min(otlp_timeout, bsp_timeout));
  auto compression =
      env_first(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION");
  s.gzip = compression && *compression == "gzip";
  return s;
}

// The gRPC target and whether it speaks TLS, or why the endpoint is refused.
std::expected<std::pair<std::string, bool>, std::string> target_of(std::string_view endpoint) {
  bool tls = false;
  std::string_view rest = endpoint;
  if (rest.starts_with("https://")) {
    tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return std::unexpected("the scheme must be http or https");
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::unexpected("the endpoint names no host");
  if (rest.find('/') != std::string_view::npos)
    return std::unexpected("a gRPC endpoint is host:port, with no path");
  return std::pair{std::string(rest), tls};
}

class Exporter final : public log::SpanSink {
 public:
  Exporter(Settings settings, std::shared_ptr<grpc::Channel> channel,
           std::vector<std::pair<std::string, std::string>> metadata,
           otlp::resource::v1::Resource resource, std::string scope, double ratio)
      : settings_(settings),
        stub_(otlp::collector::trace::v1::TraceService::NewStub(std::move(channel))),
        metadata_(std::move(metadata)),
        resource_(std::move(resource)),
        scope_(std::move(scope)),
        ratio_(ratio) {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  }
  ~Exporter() override { stop_thread(); }

  bool sample_root(const std::array<std::uint8_t, 16>& trace_id) override {
    if (ratio_ >= 1.0) return true;
    if (!(ratio_ > 0.0)) return false;
    // The trace id's low 63 bits against the ratio, as the trace-id ratio
    // sampler decides.
    std::uint64_t low = 0;
    for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
    auto bound = static_cast<std::uint64_t>(ratio_ * static_cast<double>(1ull << 63));
    return (low >> 1) < bound;
  }

  void on_end(log::SpanRecord record) override {
    std::lock_guard lock(mutex_);
    if (stopped_ || queue_.size() >= settings_.max_queue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
    if (queue_.size() >= settings_.max_batch) wake_.notify_all();
  }

  // Exports what is queued, within the export time limit from now; the
  // failure, if any.
  std::optional<std::string> flush() {
    auto deadline = Clock::now() + settings_.export_timeout;
    stop_thread();
    std::optional<std::string> failure;
    for (;;) {
      auto batch = take_batch();
      if (batch.empty()) break;
      if (Clock::now() >= deadline) {
        failure = fmt::format("{} span(s) not exported before the time limit", batch.size());
        break;
      }
      if (auto error = send(std::move(batch), deadline)) {
        failure = std::move(error);
        break;
      }
    }
    std::lock_guard lock(mutex_);
    queue_.clear();
    return failure;
  }

  // After flush: no span is taken any more.
  void close() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }

 private:
  void stop_thread() {
    {
      std::lock_guard lock(mutex_);
      cancelling_ = true;
      if (in_flight_) in_flight_->TryCancel();
    }
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<log::SpanRecord> take_batch() {
    std::lock_guard lock(mutex_);
    std::vector<log::SpanRecord> batch;
    while (!queue_.empty() && batch.size() < settings_.max_batch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    return batch;
  }

  void run(std::stop_token stop) {
    bool failing = false;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, settings_.schedule_delay,
                       [this] { return queue_.size() >= settings_.max_batch; });
      }
      if (stop.stop_requested()) return;
      auto batch = take_batch();
      if (batch.empty()) continue;
      auto error = send(std::move(batch), Clock::now() + settings_.export_timeout, true);
      if (stop.stop_requested()) return;
      if (error && !failing) {
        log::warn(kTarget, "OTLP export failed", {{"error", *error}});
      } else if (!error && failing) {
        log::info(kTarget, "OTLP export recovered");
      }
      failing = error.has_value();
    }
  }

  // Sends one batch; the failure, if any. A batch cut short by the
  // shutdown goes back to the front of the queue for the flush.
  std::optional<std::string> send(std::vector<log::SpanRecord> batch, Clock::time_point deadline,
                                  bool from_thread = false) {
    otlp::collector::trace::v1::ExportTraceServiceRequest request;
    auto* resource_spans = request.add_resource_spans();
    *resource_spans->mutable_resource() = resource_;
    auto* scope_spans = resource_spans->add_scope_spans();
    scope_spans->mutable_scope()->set_name(scope_);
    for (const auto& r : batch) {
      auto* span = scope_spans->add_spans();
      span->set_trace_id(r.trace_id.data(), r.trace_id.size());
      span->set_span_id(r.span_id.data(), r.span_id.size());
      if (r.parent_span_id != std::array<std::uint8_t, 8>{})
        span->set_parent_span_id(r.parent_span_id.data(), r.parent_span_id.size());
      // Sampled, and whether the parent is known to be remote.
      span->set_flags(0x01 | 0x100 | (r.remote_parent ? 0x200 : 0));
      span->set_name(r.name);
      span->set_kind(otlp::trace::v1::Span::SPAN_KIND_INTERNAL);
      span->set_start_time_unix_nano(static_cast<std::uint64_t>(r.start_unix_nanos));
      span->set_end_time_unix_nano(static_cast<std::uint64_t>(r.end_unix_nanos));
      for (const auto& f : r.fields) *span->add_attributes() = key_value(f.key, f.value);
    }
    auto context = std::make_shared<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::max(deadline - Clock::now(), Clock::duration::zero())));
    for (const auto& [k, v] : metadata_) context->AddMetadata(k, v);
    if (settings_.gzip) context->set_compression_algorithm(GRPC_COMPRESS_GZIP);
    if (from_thread) {
      std::lock_guard lock(mutex_);
      in_flight_ = context;
      // The shutdown has begun: this batch is the flush's.
      if (cancelling_) context->TryCancel();
    }
    otlp::collector::trace::v1::ExportTraceServiceResponse response;
    auto status = stub_->Export(context.get(), request, &response);
    {
      std::lock_guard lock(mutex_);
      if (from_thread) in_flight_.reset();
      if (from_thread && status.error_code() == grpc::StatusCode::CANCELLED && !stopped_) {
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
      }
    }
    if (!status.ok())
      return fmt::format("{} span(s): {} ({})", batch.size(), status.error_message(),
                         static_cast<int>(status.error_code()));
    if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
      return fmt::format("the collector rejected {} span(s): {}",
                         response.partial_success().rejected_spans(),
                         response.partial_success().error_message());
    }
    return std::nullopt;
  }

  Settings settings_;
  std::unique_ptr<otlp::collector::trace::v1::TraceService::Stub> stub_;
  std::vector<std::pair<std::string, std::string>> metadata_;
  otlp::resource::v1::Resource resource_;
  std::string scope_;
  double ratio_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<log::SpanRecord> queue_;
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;
  bool cancelling_ = false;
  // The background thread's export in progress, for the shutdown to cut.
  std::shared_ptr<grpc::ClientContext> in_flight_;
  std::jthread thread_;
};

struct Slot {
  std::mutex mutex;
  std::shared_ptr<Exporter> exporter;
  bool shut_down = false;
};
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

std::optional<std::string> metadata_key(std::string_view name) {
  // An HTTP header name is a non-empty token.
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  if (name.empty()) return std::nullopt;
  std::string key;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool token = std::isalnum(u) || kTokenPunctuation.find(c) != std::string_view::npos;
    if (!token || u >= 0x80) return std::nullopt;
    key.push_back(static_cast<char>(std::tolower(u)));
  }
  if (key.ends_with("-bin")) return std::nullopt;
  return key;
}

bool valid_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u != 0x7f);
  });
}

Status start_otlp_export(const OtlpExportOptions& options) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.exporter) return {};
  auto target = target_of(options.endpoint);
  if (!target) {
    return fail(TavroError::config(
        fmt::format("observability.otlp_endpoint '{}' could not be built into an OTLP exporter: {}",
                    options.endpoint, target.error())));
  }
  auto settings = settings_from(options.env);

  // The environment's headers first; a configured entry replaces one of
  // the same name.
  std::vector<std::pair<std::string, std::string>> metadata;
  if (auto text = env_first(options.env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                            "OTEL_EXPORTER_OTLP_HEADERS")) {
    for (auto& [k, v] : key_values(*text)) {
      auto key = metadata_key(k);
      if (key && valid_metadata_value(v)) metadata.emplace_back(std::move(*key), std::move(v));
    }
  }
  for (const auto& [k, v] : options.metadata) {
    std::erase_if(metadata, [&](const auto& kv) { return kv.first == k; });
    metadata.emplace_back(k, v);
  }

  otlp::resource::v1::Resource resource;
  std::vector<std::pair<std::string, std::string>> attributes = {
      {"telemetry.sdk.name", "tavro"},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.version", std::string(kVersion)},
  };
  if (auto text = env_value(options.env, "OTEL_RESOURCE_ATTRIBUTES")) {
    for (auto& kv : key_values(*text)) attributes.push_back(std::move(kv));
  }
  attributes.emplace_back("service.name", options.service_name);
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    // A later entry of a key replaces an earlier one.
    bool replaced = false;
    for (std::size_t j = i + 1; j < attributes.size() && !replaced; ++j)
      replaced = attributes[j].first == attributes[i].first;
    if (!replaced)
      *resource.add_attributes() =
          key_value(attributes[i].first, log::Value(std::string(attributes[i].second)));
  }

  std::shared_ptr<grpc::ChannelCredentials> credentials =
      target->second ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                     : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateChannel(target->first, credentials);
  if (!channel) {
    return fail(TavroError::config(
        fmt::format("observability.otlp_endpoint '{}' could not be built into an OTLP exporter: {}",
                    options.endpoint, "the channel could not be made")));
  }
  s.exporter =
      std::make_shared<Exporter>(settings, std::move(channel), std::move(metadata),
                                 std::move(resource), options.service_name, options.sample_ratio);
  log::set_span_sink(s.exporter);
  return {};
}

void shutdown_telemetry() {
  std::shared_ptr<Exporter> exporter;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.exporter || s.shut_down) return;
    s.shut_down = true;
    exporter = s.exporter;
  }
  // Spans that end from here on are not taken.
  log::set_span_sink(nullptr);
  if (auto failure = exporter->flush()) {
    log::warn(
        kTarget, "OTLP force_flush at shutdown failed",
        {{"error",
          TavroError::config(fmt::format("OTLP force_flush failed: {}", *failure)).display()}});
  }
  exporter->close();
}

}  // namespace tavro::telemetry
