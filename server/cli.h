#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/version.h"

namespace tavro::server {

struct ServeArgs {
  std::optional<std::string> config;
  bool operator==(const ServeArgs&) const = default;
};

struct ProbeArgs {
  std::optional<std::string> config;
  std::optional<std::string> url;
  std::uint64_t timeout_secs = 5;
  bool operator==(const ProbeArgs&) const = default;
};

struct ReleaseArgs {
  std::int32_t pid = 1;
  bool operator==(const ReleaseArgs&) const = default;
};

using CliCommand = std::variant<ServeArgs, ProbeArgs, ReleaseArgs>;

struct Cli {
  ServeArgs serve;  // the root command's own options (no subcommand given)
  std::optional<CliCommand> command;
};

// What parsing decided: run a command, or exit at once with a status after
// the parser printed help, the version or its refusal.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// Parses argv (argv[0] is the program path). Help and version go to out,
// refusals with a usage summary to err.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

}  // namespace tavro::server
