#pragma once

// The start-up steps that run before anything is opened: the audit master
// key check (a configured key that cannot be loaded stops the start now,
// instead of failing the first signed audit record later) and the logging
// set-up.

#include "db/config/config.h"
#include "db/config/environment.h"
#include "server/server_error.h"

namespace tavro::server {

ServerResult<void> check_audit_master_key(const config::TavroConfig& config,
                                          const config::EnvLookup& env = config::process_env());

// Installs the process's log output on standard output, as [logging] asks:
// [logging] level holds filter directives (a level, "target=level", both
// comma-separated); SPDLOG_LEVEL, when its whole value parses as
// directives, wins over it. Starts
// the span export when [observability] names a collector; its failure is
// the answer.
[[nodiscard]] Status init_logging(const config::TavroConfig& config,
                                  const config::EnvLookup& env = config::process_env());

}  // namespace tavro::server
