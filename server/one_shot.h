#pragma once

// The one-shot commands for supervisors. `probe` GETs /readyz once and
// exits 0 on HTTP 200, 1 otherwise. `release` sends SIGINT (RELEASE) to a
// serving process, but only to a process that runs this very program: the
// default pid 1 is the entrypoint of a container, and on a host it is init.

#include <expected>
#include <functional>
#include <iosfwd>
#include <string>

#include "server/cli.h"

namespace tavro::server {

int probe_command(const ProbeArgs& args, std::ostream& err);

// The failure text of a status other than 200: "{url} returned {status}:
// {body}", the body capped at 4096 bytes.
std::string probe_failure_text(const std::string& url, long status, const std::string& body,
                               bool capped);

// Whether /proc/<pid>/exe is the same file as this process's executable.
// Fails with the reason when it is not, or cannot be told.
std::expected<void, std::string> runs_this_program(int pid);

int release_command(const ReleaseArgs& args, std::ostream& err);

}  // namespace tavro::server
