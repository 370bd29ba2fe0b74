#include "ai/model/testing/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tavro::model::testing {

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  for (auto& c : connections_) c.thread.join();
  ::close(listen_fd_);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Finished connections are joined as new ones come, so a long run
    // keeps no more threads than it has connections open.
    std::erase_if(connections_, [](Connection& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{std::thread([this, fd, done] {
                                        answer(fd);
                                        done->store(true);
                                      }),
                                      done});
  }
}

void FakeHttpServer::answer(int fd) {
  std::string data;
  char buf[16384];
  auto read_more = [&]() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (data.find("\r\n\r\n") == std::string::npos && !stop_)
    if (!read_more()) break;
  FakeRequest req;
  req.arrived = std::chrono::steady_clock::now();
  auto line_end = data.find("\r\n");
  auto first = data.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
  if (line_end == std::string::npos || sp1 == std::string::npos || sp2 == std::string::npos) {
    ::close(fd);
    return;
  }
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t at = line_end + 2;
  while (true) {
    auto end = data.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    auto line = data.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      auto value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.header_lines.emplace_back(name, value);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      req.headers[name] = value;
    }
    at = end + 2;
  }
  const auto body_at = data.find("\r\n\r\n") + 4;
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    length = std::stoul(it->second);
  while (data.size() < body_at + length && !stop_)
    if (!read_more()) break;
  req.body = data.substr(std::min(body_at, data.size()), length);
  const int open = ++open_;
  int peak = peak_open_.load();
  while (open > peak && !peak_open_.compare_exchange_weak(peak, open)) {
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  FakeResponse resp;
  {
    std::lock_guard lock(handler_mu_);
    resp = handler_(req);
  }
  const auto until = std::chrono::steady_clock::now() + resp.delay;
  while (!stop_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Closed before the first byte goes out: a client that has read the whole
  // reply may send its next request before this thread runs again.
  --open_;
  std::string head =
      "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(reason(resp.status)) + "\r\n";
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(resp.body.size() + resp.stream_bytes) +
          "\r\nConnection: close\r\n\r\n";
  send_all(fd, head);
  if (resp.stall_after) {
    send_all(fd, std::string_view(resp.body).substr(0, *resp.stall_after));
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(fd);
    return;
  }
  if (req.method != "HEAD") {
    send_all(fd, resp.body);
    const std::string filler(64 * 1024, '7');
    for (std::uint64_t left = resp.stream_bytes; left > 0 && !stop_;) {
      const auto n = std::min<std::uint64_t>(left, filler.size());
      auto sent = ::send(fd, filler.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      streamed_ += static_cast<std::uint64_t>(sent);
      left -= static_cast<std::uint64_t>(sent);
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace tavro::model::testing
