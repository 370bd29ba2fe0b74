#pragma once

// `serve`: the server command. In a fixed order it loads the configuration,
// checks the audit master key, sets up logging, builds the server (catalog,
// database session, lease keeper, this process's instance row, metrics,
// readiness), binds the side channel and the main listener, announces
//   tavro-server listening flight=<addr> health=<addr>
// on standard output, and serves until a shutdown completes. DRAIN returns
// 0; a failure returns 1; RELEASE ends the process itself with _Exit(0) or
// _Exit(3) after flushing the logs, so that no destructor of a still-running
// engine or transport thread can turn the status into a crash.

#include "server/cli.h"

namespace tavro::server {

int serve(const ServeArgs& args);

}  // namespace tavro::server
