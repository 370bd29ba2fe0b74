#include <iostream>

#include "server/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = tavro::server::parse_command_line(args, std::cout, std::cerr);
  if (!outcome.cli) return outcome.exit_status;
  // The listeners, the catalog and the rest of serving are not part of this
  // build yet; say so rather than pretend to serve.
  std::cerr << "tavro-server " << tavro::kVersion
            << ": serving, probe and release are not available in this build yet\n";
  return 1;
}
