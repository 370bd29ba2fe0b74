#pragma once

// Export of the process's spans over OTLP/gRPC to a collector: spans that
// end are queued and sent in batches from a thread of the exporter's own, so
// threads that end spans never wait on the network. Root spans are sampled
// by trace-id ratio and children follow their parent. The standard OTEL_*
// environment variables tune what the settings leave open (see
// start_otlp_export).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::telemetry {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct OtlpExportOptions {
  // "http://host:port" or "https://host:port" (TLS); a bare "host:port" is
  // plain text.
  std::string endpoint;
  // gRPC metadata sent with every export: lower-case names, checked with
  // metadata_key and valid_metadata_value.
  std::vector<std::pair<std::string, std::string>> metadata;
  // The resource's service.name and the instrumentation scope's name.
  std::string service_name = "tavro";
  // The share of root spans exported, 0.0 to 1.0.
  double sample_ratio = 1.0;
  // Where OTEL_* variables are read; unset: nowhere.
  EnvLookup env;
};

// A configured header name as a gRPC metadata key: lower-cased, or nullopt
// when it is no HTTP header name or names binary metadata ("-bin").
std::optional<std::string> metadata_key(std::string_view name);
// Whether a value may be sent as gRPC metadata: tab, or bytes from 0x20 up
// other than 0x7F.
bool valid_metadata_value(std::string_view value);

// Starts the export: builds the exporter and installs it as the process's
// span sink. The first successful call wins; later calls change nothing.
// A refused endpoint is a Config error naming it. Of the environment:
// OTEL_EXPORTER_OTLP_TRACES_HEADERS / OTEL_EXPORTER_OTLP_HEADERS (more
// metadata; the configured entries win), OTEL_EXPORTER_OTLP_TRACES_TIMEOUT
// / OTEL_EXPORTER_OTLP_TIMEOUT (each export's time limit in ms, 10000),
// OTEL_EXPORTER_OTLP_TRACES_COMPRESSION / OTEL_EXPORTER_OTLP_COMPRESSION
// ("gzip"), OTEL_BSP_SCHEDULE_DELAY (ms between exports, 5000),
// OTEL_BSP_MAX_QUEUE_SIZE (2048; spans beyond it are dropped),
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE (512), OTEL_BSP_EXPORT_TIMEOUT (ms, 30000)
// and OTEL_RESOURCE_ATTRIBUTES (more resource attributes; service.name is
// always service_name).
[[nodiscard]] Status start_otlp_export(const OtlpExportOptions& options);

// Exports what is still queued, then stops the export; returns when both
// are done, within the export time limit whatever the collector does.
// Failures are logged as warnings. Nothing happens when no export started.
void shutdown_telemetry();

}  // namespace tavro::telemetry
