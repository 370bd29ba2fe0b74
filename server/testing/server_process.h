#pragma once

// Test-only: runs the real tavro-server binary on a temporary configuration
// and talks to it: the listening line, signals, exit status, the side
// channel over HTTP, and Node Flight SQL clients.

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tavro::server::testing {

inline std::filesystem::path fresh_dir(const std::string& name) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tavro-{}-{:08x}", name, rd());
  std::filesystem::create_directories(dir);
  return dir;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string headers;
};

// One request; status 0 when the transport failed.
inline HttpAnswer http(const std::string& url, const std::string& method = "GET",
                       long timeout_ms = 10000) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (method == "HEAD")
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (method != "GET")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  auto sink = +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(c);
  return a;
}

class ServerProcess {
 public:
  // Starts the binary with the arguments; stdout is read for the listening
  // line, everything is also kept in a log file.
  ServerProcess(const std::string& binary, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
    dir_ = fresh_dir("serve-out");
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::string err = (dir_ / "stderr").string();
      FILE* e = fopen(err.c_str(), "w");
      if (e) dup2(fileno(e), 2);
      close(out[0]);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    reader_ = std::thread([this] {
      char buf[4096];
      while (fgets(buf, sizeof buf, out_)) {
        std::lock_guard lock(mu_);
        stdout_ += buf;
      }
    });
  }

  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
    if (out_) fclose(out_);
  }

  // Waits for "tavro-server listening flight=… health=…[ peer=…]"; false on
  // timeout or exit. Every port is read back from it: a test binds port 0.
  bool wait_listening(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    static const std::regex re(
        "tavro-server listening flight=(\\S+):(\\d+) health=(\\S+):(\\d+)( peer=(\\S+))?\\n");
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        std::smatch m;
        if (std::regex_search(stdout_, m, re)) {
          flight_port_ = std::stoi(m[2]);
          health_ = fmt::format("{}:{}", m[3].str(), m[4].str());
          peer_ = m[6].str();
          return true;
        }
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nullopt when the process did not end in time (or
  // ended by a signal: then -signo).
  std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!exited_ && std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited_) return std::nullopt;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return -WTERMSIG(status_);
  }

  std::string stdout_text() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string stderr_text() {
    std::ifstream in(dir_ / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string output() { return stdout_text() + stderr_text(); }

  pid_t pid() const { return pid_; }
  int flight_port() const { return flight_port_; }
  std::string health_url(const std::string& path) const { return "http://" + health_ + path; }
  const std::string& health_address() const { return health_; }
  int health_port() const { return std::stoi(health_.substr(health_.rfind(':') + 1)); }
  // The bound peer listener's address; empty without one.
  const std::string& peer_address() const { return peer_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::string stdout_;
  bool exited_ = false;
  int status_ = 0;
  int flight_port_ = 0;
  std::string health_;
  std::string peer_;
};

// Runs `node script case port [args...]`; returns (exit status, output).
inline std::pair<int, std::string> run_node(const std::string& node, const std::string& script,
                                            const std::string& test_case, int port,
                                            const std::vector<std::string>& extra = {}) {
  std::string command = fmt::format("'{}' '{}' {} {}", node, script, port, test_case);
  for (const auto& e : extra) command += fmt::format(" '{}'", e);
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (!pipe) return {-1, "popen failed"};
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The configuration of a CPU server on ports of its own choosing that
// loads models below <dir>/models, reads media below `data`, writes
// results below <dir>/art and runs no worker; `extra` is appended.
inline void write_model_server_config(const std::filesystem::path& config,
                                      const std::filesystem::path& dir,
                                      const std::filesystem::path& data,
                                      const std::string& extra = "") {
  std::ofstream(config) << "artifact_dir = \"" << (dir / "art").string() << "\"\n"
                        << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                        << "health_listen = \"127.0.0.1:0\"\n[gpu]\ndevice = -1\n"
                        << "[models]\nlocal_model_root = \"" << (dir / "models").string()
                        << "\"\n[sources]\nroots = [\"" << data.string() << "\"]\n"
                        << "[worker]\nenabled = false\n"
                        << extra;
}

}  // namespace tavro::server::testing
