#include "server/telemetry_setup.h"

#include <fmt/format.h>

#include "platform/telemetry/otlp/otlp_export.h"

namespace tavro::server {

Result<std::vector<std::pair<std::string, std::string>>> otlp_metadata(
    const config::ObservabilityConfig& config) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, secret] : config.otlp_headers) {
    auto value = secret.resolve();
    if (!value) return fail(std::move(value.error()));
    auto key = telemetry::metadata_key(name);
    if (!key) {
      return fail(TavroError::config(
          fmt::format("observability.otlp_headers key '{}' is not a valid gRPC metadata key: {}",
                      name, "invalid gRPC metadata key name")));
    }
    if (!telemetry::valid_metadata_value(value->expose())) {
      return fail(TavroError::config(fmt::format(
          "observability.otlp_headers value for '{}' is not a valid gRPC metadata value: {}", name,
          "failed to parse metadata value")));
    }
    std::erase_if(out, [&](const auto& kv) { return kv.first == *key; });
    out.emplace_back(std::move(*key), value->expose());
  }
  return out;
}

Status start_telemetry(const config::ObservabilityConfig& config, const config::EnvLookup& env) {
  if (!config.otlp_endpoint) return {};
  auto metadata = otlp_metadata(config);
  if (!metadata) return fail(std::move(metadata.error()));
  telemetry::OtlpExportOptions options;
  options.endpoint = *config.otlp_endpoint;
  options.metadata = std::move(*metadata);
  options.service_name = config.service_name;
  options.sample_ratio = config.sample_ratio;
  options.env = env;
  return telemetry::start_otlp_export(options);
}

void stop_telemetry() {
  telemetry::shutdown_telemetry();
}

}  // namespace tavro::server
