#pragma once

// The server's span export: [observability] turned into the OTLP exporter's
// settings at start-up, and its flush on the way out.

#include <string>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/config/environment.h"

namespace tavro::server {

// The gRPC metadata of [observability] otlp_headers, entry by entry in
// ascending byte order of the configured names: each value resolved, each
// name lower-cased and checked, each value checked; of two names equal but
// for case the later one wins. The first failing entry is the error.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> otlp_metadata(
    const config::ObservabilityConfig& config);

// Starts the export when otlp_endpoint is set (an empty text counts as
// set); nothing otherwise.
[[nodiscard]] Status start_telemetry(const config::ObservabilityConfig& config,
                                     const config::EnvLookup& env);

// Flushes and stops the export, if one was started.
void stop_telemetry();

}  // namespace tavro::server
