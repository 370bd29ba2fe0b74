#pragma once

// Test-only: a loopback HTTP/1.1 server on an ephemeral port, one request
// per connection, each connection on a thread of its own. The handler
// (called one request at a time) scripts each answer: status, headers,
// body, a delay before the answer, a stall part-way through the body, or a
// body streamed from filler bytes that is never held in memory. The server
// records every request it saw (method, target, headers, body, arrival)
// and counts the requests open at once, so tests can check what was sent,
// when, and how many were in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::model::testing {

struct FakeRequest {
  std::string method;
  std::string target;                                             // path and query
  std::map<std::string, std::string> headers;                     // names in lower case
  std::vector<std::pair<std::string, std::string>> header_lines;  // as sent, in order
  std::string body;
  std::chrono::steady_clock::time_point arrived;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Send only this many body bytes (the Content-Length still announces the
  // whole body), then stall until the server stops.
  std::optional<std::size_t> stall_after;
  // Wait this long before answering (the request counts as open meanwhile).
  std::chrono::milliseconds delay{0};
  // Announce and send this many filler bytes after `body` (built in small
  // pieces as they are sent); the client may hang up at any point.
  std::uint64_t stream_bytes = 0;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests() const;
  void clear_requests();
  // The most requests that were open at the same time so far.
  int peak_open() const { return peak_open_.load(); }
  // Filler bytes sent for streamed bodies so far.
  std::uint64_t streamed_bytes() const { return streamed_.load(); }

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  std::mutex handler_mu_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<int> peak_open_{0};
  std::atomic<std::uint64_t> streamed_{0};
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections_;  // touched by the accepting thread only
  std::thread thread_;
};

}  // namespace tavro::model::testing
