// The real tavro-server binary on its embedded defaults (an SQLite catalog
// and a local result root) under a long run of CREATE TABLE AS and DROP
// TABLE pairs: the process gives back what each pair took, so its resident
// memory stays within a small bound of where it stood after a warm-up.

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server/testing/server_process.h"

namespace tavro::server::testing {
namespace {

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/server_client.js";

// VmRSS of a process, in KiB; -1 when unreadable.
long resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream in(line.substr(6));
    long kib = -1;
    in >> kib;
    return kib;
  }
  return -1;
}

TEST(ServerMemory, CreateAndDropPairsGiveTheirMemoryBack) {
  const auto dir = fresh_dir("memory");
  const auto config = dir / "tavro.toml";
  std::ofstream(config) << "artifact_dir = \"" << (dir / "art").string() << "\"\n"
                        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = "
                           "\"127.0.0.1:0\"\n[worker]\nenabled = false\n";
  ServerProcess server(kBinary, {"--config", config.string()});
  ASSERT_TRUE(server.wait_listening()) << server.output();
  auto pairs = [&](int n) {
    auto [status, output] =
        run_node(TAVRO_NODE, kClient, "create_drop", server.flight_port(), {std::to_string(n)});
    ASSERT_EQ(status, 0) << output;
  };
  // Caches, pools and the allocator's arenas settle first.
  pairs(1000);
  const long start = resident_kib(server.pid());
  ASSERT_GT(start, 0);
  pairs(10000);
  const long end = resident_kib(server.pid());
  std::printf("RSS after the warm-up %ld KiB, after 10000 pairs %ld KiB\n", start, end);
  // A leak of the size once seen (about 10 MiB per thousand pairs) adds
  // over 100 MiB. What is left is the engine's small entry per object path
  // it opened and the allocator's slack, some 10 to 20 MiB; without the cap
  // on allocator arenas the slack alone reached 100 MiB on a loaded machine.
  EXPECT_LT(end - start, 64 * 1024) << "RSS " << start << " KiB -> " << end << " KiB";
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.output();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavro::server::testing
