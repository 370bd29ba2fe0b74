#pragma once

// The real tavro-server binary in a child process, on a temporary
// configuration that logs only warnings, for benchmarks that measure a
// request through the whole server. Stopped with SIGTERM and its
// directory removed when the value goes.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "server/testing/server_process.h"

namespace tavro::bench {

struct BenchServer {
  std::filesystem::path dir = tavro::server::testing::fresh_dir("bench");
  std::unique_ptr<tavro::server::testing::ServerProcess> process;

  explicit BenchServer(const std::string& binary) {
    auto config = dir / "tavro.toml";
    std::ofstream(config)
        << "artifact_dir = \"" << (dir / "art").string()
        << "\"\n[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
           "[worker]\nenabled = false\n[logging]\nlevel = \"warn\"\n";
    process = std::make_unique<tavro::server::testing::ServerProcess>(
        binary, std::vector<std::string>{"--config", config.string()});
    if (!process->wait_listening()) std::abort();
  }
  ~BenchServer() {
    process->signal(SIGTERM);
    process->wait_exit();
    std::filesystem::remove_all(dir);
  }
  int port() const { return process->flight_port(); }
};

}  // namespace tavro::bench
