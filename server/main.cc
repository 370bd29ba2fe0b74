#include <iostream>

#include <absl/synchronization/mutex.h>

#include "server/allocator_arenas.h"
#include "server/cli.h"
#include "server/one_shot.h"
#include "server/serve.h"

int main(int argc, char** argv) {
  // The system's Abseil has its debug deadlock detection on by default: every
  // mutex gRPC takes also records its lock order in one process-wide graph
  // under one global spin lock, which serialises gRPC's threads.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tavro::server::limit_allocator_arenas();
  tavro::server::keep_message_blocks_in_heap();
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = tavro::server::parse_command_line(args, std::cout, std::cerr);
  if (!outcome.cli) return outcome.exit_status;
  const auto& cli = *outcome.cli;
  if (!cli.command) return tavro::server::serve(cli.serve);
  if (const auto* serve = std::get_if<tavro::server::ServeArgs>(&*cli.command))
    return tavro::server::serve(*serve);
  if (const auto* probe = std::get_if<tavro::server::ProbeArgs>(&*cli.command))
    return tavro::server::probe_command(*probe, std::cerr);
  return tavro::server::release_command(std::get<tavro::server::ReleaseArgs>(*cli.command),
                                        std::cerr);
}
