// Faults a client can cause through the real tavro-server binary's ports:
// raw HTTP/1.1 bytes on the main port (header values gRPC cannot carry,
// heads whose framing reads two ways, a unary call of two frames), held
// connections on both listeners, statement texts far past any query's
// size, and sessions the server does not know (server/testing/
// faults_client.js).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/server_process.h"

namespace tavro::server {
namespace {

using Steady = std::chrono::steady_clock;
using testing::fresh_dir;
using testing::run_node;
using testing::ServerProcess;

const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/faults_client.js";
const std::string kInfoPath = "/tavro.v1.catalog.CatalogService/GetServerInfo";
// One empty message in the gRPC-Web framing.
const std::string kEmptyFrame("\0\0\0\0\0", 5);

// A connected socket to 127.0.0.1:port; -1 on failure.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes the connection, or until the
// deadline; `closed` tells which.
struct Heard {
  std::string bytes;
  bool closed = false;
};
Heard listen_until_close(int fd, std::chrono::milliseconds within) {
  Heard h;
  const auto until = Steady::now() + within;
  char buf[4096];
  while (Steady::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      h.closed = true;
      break;
    }
    h.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return h;
}

// Sends the bytes on a new connection and hears the answer to its end.
Heard exchange(int port, const std::string& bytes,
               std::chrono::milliseconds within = std::chrono::seconds(10)) {
  int fd = dial(port);
  if (fd < 0) return {};
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Heard h = listen_until_close(fd, within);
  ::close(fd);
  return h;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A gRPC-Web POST of the body to the path, with extra header lines.
std::string web_post(const std::string& path, const std::string& body,
                     const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/grpc-web+proto\r\n" +
         extra_headers + "content-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

long memory_kib(pid_t pid, const std::string& key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(key)) continue;
    std::istringstream in(line.substr(key.size()));
    long kib = -1;
    in >> kib;
    return kib;
  }
  return -1;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("faults"); }
  void TearDown() override {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void start(const std::string& limits = "") {
    auto config = dir_ / "tavro.toml";
    std::ofstream(config) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                          << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                          << "health_listen = \"127.0.0.1:0\"\n"
                          << "[server.limits]\n"
                          << limits << "[worker]\nenabled = false\n";
    server_ = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config.string()});
    ASSERT_TRUE(server_->wait_listening()) << server_->output();
  }
  void stop() {
    if (!server_) return;
    server_->signal(SIGTERM);
    server_->wait_exit();
    server_.reset();
  }
  int port() const { return server_->flight_port(); }
  int health_port() const {
    const auto& a = server_->health_address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

  // Runs the client's case on a server whose source root holds docs/part.csv.
  void run_over_docs(const std::string& test_case, const std::string& csv) {
    const auto data = dir_ / "data";
    std::filesystem::create_directories(data / "docs");
    std::ofstream(data / "docs" / "part.csv") << csv;
    start("[sources]\nroots = [\"" + data.string() + "\"]\n");
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, port(), {data.string()});
    EXPECT_EQ(status, 0) << output << "\nserver:\n" << server_->output();
  }

  // A gRPC-Web GetServerInfo on a new connection answers OK.
  void expect_served(const std::string& after) {
    Heard h = exchange(port(), web_post(kInfoPath, kEmptyFrame));
    EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 200 OK")) << after << ":\n" << h.bytes;
    EXPECT_NE(h.bytes.find("grpc-status:0"), std::string::npos) << after << ":\n" << h.bytes;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ServerProcess> server_;
};

// Header values holding a byte gRPC metadata cannot carry are refused with
// 400 before any call is made, whatever the path, and the server lives on.
TEST_F(Faults, HeaderBytesGrpcCannotCarryAreRefusedWith400) {
  start();
  const std::string bytes[] = {std::string(1, '\0'), "\x01", "\x1b", "\x7f", "\x80", "\xff"};
  for (const std::string name : {"x", "tavro-session-id", "authorization"}) {
    for (const auto& b : bytes) {
      for (const std::string& path : {kInfoPath, std::string("/no.such.Service/Nothing")}) {
        const std::string label =
            fmt::format("{} with byte {:#04x} to {}", name, static_cast<unsigned char>(b[0]), path);
        Heard h = exchange(port(), web_post(path, kEmptyFrame, name + ": a" + b + "b\r\n"));
        ASSERT_FALSE(h.bytes.empty()) << label << ": no answer; the server:\n" << server_->output();
        EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 400 ")) << label << ":\n" << h.bytes;
        EXPECT_TRUE(h.closed) << label;
      }
    }
  }
  // A binary header must be base64.
  Heard h = exchange(port(), web_post(kInfoPath, kEmptyFrame, "x-bin: not base64!\r\n"));
  EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 400 ")) << h.bytes;
  // Tabs and base64 binary values are carried; the next call is served.
  h = exchange(port(), web_post(kInfoPath, kEmptyFrame, "x: a\tb\r\nx-bin: AAEC/w==\r\n"));
  EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 200 OK")) << h.bytes;
  expect_served("the refused requests");
}

// Heads whose body could end in two places are refused and the connection
// closed: nothing after them is served as a request of its own. A unary call
// carrying two messages is answered at once.
TEST_F(Faults, AmbiguousFramingIsRefusedAndTwoFramesAreAnswered) {
  start();
  const std::string smuggled = web_post(kInfoPath, kEmptyFrame);
  struct Case {
    const char* label;
    std::string head;
  };
  const std::string start_line =
      "POST " + kInfoPath + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/grpc-web+proto\r\n";
  for (const auto& c : std::vector<Case>{
           {"two differing lengths", start_line + "content-length: 5\r\ncontent-length: " +
                                         std::to_string(5 + smuggled.size()) + "\r\n\r\n"},
           {"two differing lengths, longer first",
            start_line + "content-length: " + std::to_string(5 + smuggled.size()) +
                "\r\ncontent-length: 5\r\n\r\n"},
           {"space before the colon", start_line + "content-length : 5\r\n\r\n"},
           {"tab before the colon", start_line + "content-length\t: 5\r\n\r\n"},
           {"folded line", start_line + "content-length: 5\r\n x: y\r\n\r\n"},
           {"length beside transfer-encoding",
            start_line + "content-length: 5\r\ntransfer-encoding: chunked\r\n\r\n"},
       }) {
    Heard h = exchange(port(), c.head + kEmptyFrame + smuggled);
    EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 400 ")) << c.label << ":\n" << h.bytes;
    EXPECT_EQ(count_of(h.bytes, "HTTP/1.1 "), 1u) << c.label << ":\n" << h.bytes;
    EXPECT_TRUE(h.closed) << c.label;
  }
  // Two equal lengths say one thing and are served.
  Heard same = exchange(port(), start_line +
                                    "content-length: 5\r\ncontent-length: 5\r\nconnection: "
                                    "close\r\n\r\n" +
                                    kEmptyFrame);
  EXPECT_TRUE(same.bytes.starts_with("HTTP/1.1 200 OK")) << same.bytes;

  for (int frames : {0, 2}) {
    std::string body;
    for (int i = 0; i < frames; ++i) body += kEmptyFrame;
    const auto started = Steady::now();
    Heard h = exchange(port(), web_post(kInfoPath, body), std::chrono::seconds(10));
    const auto took = Steady::now() - started;
    EXPECT_TRUE(h.closed) << frames << " frames: no answer within 10 s";
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 200 OK")) << h.bytes;
    EXPECT_NE(h.bytes.find("grpc-status:3"), std::string::npos) << frames << " frames:\n"
                                                                << h.bytes;
  }
  expect_served("the refused requests");
}

// Past the cap the main port answers 503 without a thread, the health port
// keeps answering its probes, and both serve again once the held
// connections go.
TEST_F(Faults, ConnectionCapsHoldOffOthersButNotProbes) {
  start("max_connections = 8\n");
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(dial(port()));
  Heard refused = exchange(port(), web_post(kInfoPath, kEmptyFrame), std::chrono::seconds(5));
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 ")) << refused.bytes;
  for (int fd : held) ::close(fd);
  held.clear();
  // The front notices the closed connections as it reads them.
  const auto until = Steady::now() + std::chrono::seconds(10);
  Heard h;
  while (Steady::now() < until) {
    h = exchange(port(), web_post(kInfoPath, kEmptyFrame));
    if (h.bytes.starts_with("HTTP/1.1 200 OK")) break;
  }
  EXPECT_TRUE(h.bytes.starts_with("HTTP/1.1 200 OK")) << h.bytes;

  // 400 held connections to the health port, as many as a flood leaves.
  for (int i = 0; i < 400; ++i) held.push_back(dial(health_port()));
  auto probe_until = Steady::now() + std::chrono::seconds(10);
  long healthz = 0;
  long readyz = 0;
  while (Steady::now() < probe_until && (healthz != 200 || readyz != 200)) {
    if (healthz != 200)
      healthz = testing::http(server_->health_url("/healthz"), "GET", 2000).status;
    if (readyz != 200) readyz = testing::http(server_->health_url("/readyz"), "GET", 2000).status;
  }
  EXPECT_EQ(healthz, 200);
  EXPECT_EQ(readyz, 200);
  // Other paths are held off while the cap holds.
  EXPECT_EQ(testing::http(server_->health_url("/metrics"), "GET", 2000).status, 503);
  for (int fd : held) ::close(fd);
  held.clear();
  probe_until = Steady::now() + std::chrono::seconds(20);
  long metrics = 0;
  while (Steady::now() < probe_until && metrics != 200)
    metrics = testing::http(server_->health_url("/metrics"), "GET", 2000).status;
  EXPECT_EQ(metrics, 200);
}

// Statement texts of megabytes are refused before they are parsed, fast and
// without the memory a parse of them takes.
TEST_F(Faults, LargeStatementsAreRefusedBeforeTheEngineSeesThem) {
  start();
  const long peak_before = memory_kib(server_->pid(), "VmHWM:");
  ASSERT_GT(peak_before, 0);
  // The first round also pays what any first calls cost (connections,
  // threads, allocator arenas); what a round keeps is read on the second.
  auto [warm_status, warm_output] = run_node(TAVRO_NODE, kClient, "statement_size", port());
  EXPECT_EQ(warm_status, 0) << warm_output << "\nserver:\n" << server_->output();
  const long rss_before = memory_kib(server_->pid(), "VmRSS:");
  auto [status, output] = run_node(TAVRO_NODE, kClient, "statement_size", port());
  EXPECT_EQ(status, 0) << output << "\nserver:\n" << server_->output();
  const long rss_after = memory_kib(server_->pid(), "VmRSS:");
  const long peak_after = memory_kib(server_->pid(), "VmHWM:");
  std::printf("RSS %ld KiB -> %ld KiB, peak %ld KiB -> %ld KiB\n", rss_before, rss_after,
              peak_before, peak_after);
  // What the refusals keep, and what they take at most on the way: the
  // request's own copies in gRPC and the Flight layer (some 15 MB each),
  // never the gigabytes a parse of such a text takes.
  EXPECT_LT(rss_after - rss_before, 64 * 1024);
  EXPECT_LT(peak_after - peak_before, 192 * 1024);
}

// Refusals name nothing of another tenant's, nor the server's own SQL;
// ids are checked before anything is written.
TEST_F(Faults, RefusalsLeakNoNamesAndIdsAreCheckedFirst) {
  run_over_docs("leaks", "id,body\nr1,fox\n");
}

// A duplicate key, the engine's suggestions and a removed source's objects
// are answered in our terms: ALREADY_EXISTS naming the key, no suggestion,
// nothing left behind for reconcile.
TEST_F(Faults, DuplicateKeysSuggestionsAndRemovedSourcesAnswerInOurTerms) {
  run_over_docs("codes", "id,body\nr1,quick fox\nr2,lazy dog\n");
}

// A session the server does not know, made up or lost in a restart, is
// refused on every road; it never runs as no session.
TEST_F(Faults, UnknownSessionsAreRefusedNotRunSessionless) {
  start();
  auto [made_status, made_up] = run_node(TAVRO_NODE, kClient, "unknown_session", port(),
                                         {"0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(made_status, 0) << made_up << "\nserver:\n" << server_->output();

  auto [open_status, opened] = run_node(TAVRO_NODE, kClient, "open_session", port());
  ASSERT_EQ(open_status, 0) << opened;
  const std::string id = opened.substr(0, opened.find('\n'));
  ASSERT_EQ(id.size(), 32u) << opened;
  stop();
  start();
  auto [stale_status, stale] = run_node(TAVRO_NODE, kClient, "unknown_session", port(), {id});
  EXPECT_EQ(stale_status, 0) << stale << "\nserver:\n" << server_->output();
}

}  // namespace
}  // namespace tavro::server
