#pragma once

// Test-only: a small HTTP/1.1 server on a loopback port for the cloud
// clients' tests, answering with whatever its handler writes (including
// faulty answers on purpose), and the form-body helpers a token endpoint
// needs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace tavro::objstore::testing {

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One connection at a time; the handler writes the raw answer (and may cut
// it short on purpose).
class TinyServer {
 public:
  using Handler = std::function<std::string(const Request&)>;
  explicit TinyServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~TinyServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Keep-alive: answer requests on this connection until it closes.
      std::string buf;
      while (true) {
        auto end = buf.find("\r\n\r\n");
        while (end == std::string::npos) {
          char tmp[4096];
          ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          buf.append(tmp, static_cast<std::size_t>(n));
          end = buf.find("\r\n\r\n");
        }
        if (end == std::string::npos) break;
        Request req;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        auto line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          auto e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string h = head.substr(pos, e - pos);
          auto colon = h.find(':');
          std::string name = h.substr(0, colon);
          for (auto& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string value = h.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers[name] = value;
          pos = e + 2;
        }
        std::size_t want =
            req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        while (buf.size() < want) {
          char tmp[4096];
          ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) break;
          buf.append(tmp, static_cast<std::size_t>(n));
        }
        req.body = buf.substr(0, want);
        buf.erase(0, want);
        std::string answer = handler_(req);
        bool close_after = answer.find("Connection: close") != std::string::npos;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (close_after) break;
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

inline std::string answer(int status, std::string_view body, std::string extra = {}) {
  // One answer per connection keeps the single-threaded server simple.
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), extra, body);
}

inline std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// An application/x-www-form-urlencoded body as its name-value pairs.
inline std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    auto amp = body.find('&');
    auto pair = body.substr(0, amp);
    auto eq = pair.find('=');
    form[std::string(pair.substr(0, eq))] = url_decode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return form;
}

}  // namespace tavro::objstore::testing
