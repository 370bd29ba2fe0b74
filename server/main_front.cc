#include "server/main_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_posix.h>

#include <google/protobuf/descriptor.h>

#include "base/display_forms.h"
#include "platform/telemetry/log.h"
#include "server/call_gate.h"
#include "server/socket_address.h"

namespace tavro::server {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kTarget = "tavro_server::main_front";
// How often a waiting gRPC-Web call looks whether its client is still there.
constexpr auto kWatchTick = std::chrono::milliseconds(100);
// The in-process call's own deadline trails the front's, so that the front,
// not gRPC, decides that the time is up and answers "Timeout expired".
constexpr auto kDeadlineSlack = std::chrono::milliseconds(250);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(n >> s) & 63];
  }
  if (i < in.size()) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= std::uint8_t(in[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    if (i + 1 < in.size()) out += kBase64[(n >> 6) & 63];
    if (pad) out.append(i + 1 < in.size() ? 1 : 2, '=');
  }
  return out;
}

// gRPC-Web text bodies may be several padded base64 chunks one after the
// other; padding ends a chunk, not the body.
std::optional<std::string> base64_decode(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      acc = 0;
      bits = 0;
      continue;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// grpc-message's percent-encoding: bytes outside visible ASCII, and '%'.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Why waiting for bytes ended without any.
enum class WaitEnd : std::uint8_t { Ready, TimedOut, Stopped };

// Waits until the socket is readable, `until` passes, or the front stops
// (the wake pipe turns readable for good).
WaitEnd wait_readable(int fd, int wake, Steady::time_point until) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return WaitEnd::Stopped;
    if (n == 0) {
      if (Steady::now() < until) continue;
      return WaitEnd::TimedOut;
    }
    return WaitEnd::Ready;
  }
}

// Whether the client has closed or reset its side; bytes it sent ahead (a
// next request) do not count.
bool client_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void answer_empty(int fd, int code, std::string_view reason) {
  (void)send_all(fd, fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                                 code, reason));
}

// gRPC's own answer to a call whose deadline passed, in the plain gRPC form
// whatever the client's content type.
std::string timeout_expired_answer(bool keep) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: application/grpc\r\ngrpc-status: {}\r\n"
      "grpc-message: Timeout expired\r\ncontent-length: 0\r\n{}\r\n",
      static_cast<int>(grpc::StatusCode::CANCELLED), keep ? "" : "connection: close\r\n");
}

const char* kWebTypes[] = {"application/grpc-web", "application/grpc-web+proto",
                           "application/grpc-web-text", "application/grpc-web-text+proto"};

// Request headers that are HTTP's or gRPC's own and never metadata of a call.
bool forwarded_header(std::string_view name) {
  if (name.empty() || name.starts_with("grpc-") || name == kFrontPeerHeader) return false;
  for (std::string_view own :
       {"host", "connection", "content-type", "content-length", "te", "user-agent", "accept",
        "accept-encoding", "transfer-encoding", "upgrade", "keep-alive", "x-grpc-web", "origin",
        "referer", "expect"})
    if (name == own) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// An HTTP field name: one token, nothing around it. White space before the
// colon, or a line folded onto the one before, is read one way here and
// another way by a proxy in front: such a head is refused, never trimmed.
bool token_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !std::string_view("!#$%&'*+-.^_`|~").contains(static_cast<char>(c))) return false;
  }
  return true;
}

// What gRPC metadata can carry as a text value: visible ASCII and space.
// A tab is HTTP's and is taken as a space; any other byte would trip
// gRPC's own assertion on the call's metadata.
bool carried_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  return true;
}

bool base64_text(std::string_view value) {
  for (char c : value)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '='))
      return false;
  return true;
}

// A request path gRPC can route: "/" and visible ASCII.
bool carried_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (unsigned char c : path)
    if (c <= 0x20 || c > 0x7e) return false;
  return true;
}

// Whether the method behind a path takes exactly one request message; none
// for a method this binary does not know (gRPC answers that one).
std::optional<bool> takes_one_message(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string name(path.substr(1));
  name[slash - 1] = '.';
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  if (!method) return std::nullopt;
  return !method->client_streaming();
}

}  // namespace

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  // One to eight characters before the unit, a single leading '+' among them.
  std::string_view number = value.substr(0, value.size() - 1);
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::uint64_t unit;
  switch (value.back()) {
    case 'H': unit = 3600'000'000'000ull; break;
    case 'M': unit = 60'000'000'000ull; break;
    case 'S': unit = 1'000'000'000ull; break;
    case 'm': unit = 1'000'000ull; break;
    case 'u': unit = 1'000ull; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  // Saturates far beyond any real deadline.
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t ns = n > kMax / unit ? kMax : n * unit;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::expected<WebFrames, grpc::Status> read_web_frames(std::string_view body) {
  WebFrames frames;
  while (!body.empty()) {
    if (body.size() < 5)
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INTERNAL, "gRPC-Web request frame is cut short"));
    auto flag = static_cast<std::uint8_t>(body[0]);
    std::uint32_t len = 0;
    for (int i = 1; i <= 4; ++i) len = (len << 8) | static_cast<std::uint8_t>(body[i]);
    if (body.size() - 5 < len)
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INTERNAL, "gRPC-Web request frame is cut short"));
    std::string_view payload = body.substr(5, len);
    body.remove_prefix(5 + len);
    if (flag & 0x80) continue;  // request trailers are dropped
    if (flag & 0x01)
      return std::unexpected(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                          "compressed request messages are not accepted"));
    frames.messages.emplace_back(payload);
  }
  return frames;
}

namespace {

// One message's gRPC-Web data frame.
std::string web_data_frame(std::string_view message) {
  std::string frame(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    frame += static_cast<char>((message.size() >> shift) & 0xff);
  frame += message;
  return frame;
}

// The trailers of a finished call: its status, then its trailing metadata.
HeaderList web_trailers(const grpc::Status& status, const HeaderList& metadata) {
  HeaderList trailers;
  trailers.emplace_back("grpc-status", std::to_string(static_cast<int>(status.error_code())));
  trailers.emplace_back("grpc-message", percent_encode(status.error_message()));
  if (!status.error_details().empty())
    trailers.emplace_back("grpc-status-details-bin", base64_encode(status.error_details(), false));
  for (const auto& m : metadata) trailers.push_back(m);
  return trailers;
}

std::string_view web_content_type(bool text) {
  return text ? "application/grpc-web-text+proto" : "application/grpc-web+proto";
}

}  // namespace

WebAnswer web_answer(const grpc::Status& status, const std::vector<std::string>& messages,
                     const HeaderList& metadata, bool text) {
  WebAnswer a;
  a.headers.emplace_back("content-type", std::string(web_content_type(text)));
  HeaderList trailers = web_trailers(status, metadata);
  std::string body;
  if (messages.empty() && !status.ok()) {
    // Trailers-only: the status stands in the head, and the rewrite moves it
    // into the body for clients that cannot read trailers.
    for (auto& t : trailers) a.headers.push_back(std::move(t));
    rewrite_trailers_only(a.headers, body);
  } else {
    for (const auto& m : messages) body += web_data_frame(m);
    body += grpc_web_trailers_frame(trailers);
  }
  a.body = text ? base64_encode(body, true) : std::move(body);
  return a;
}

ServerResult<std::unique_ptr<MainFront>> MainFront::bind(const std::string& address,
                                                         std::uint64_t max_body_bytes,
                                                         FrontLimits limits) {
  auto fail = [&](std::string why) -> ServerResult<std::unique_ptr<MainFront>> {
    return std::unexpected(
        ServerError::Io{fmt::format("could not bind flight_listen {}: {}", address, why)});
  };
  auto parsed = parse_socket_address(address);
  if (!parsed) return fail(parsed.error());
  std::unique_ptr<MainFront> f(new MainFront());
  f->max_body_bytes_ = max_body_bytes;
  f->limits_ = limits;
  sockaddr_storage ss{};
  socklen_t len;
  if (parsed->v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(parsed->port);
    std::string host = parsed->host.substr(0, parsed->host.find('%'));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return fail("bad IPv6 address");
    if (auto pct = parsed->host.find('%'); pct != std::string::npos)
      a->sin6_scope_id = static_cast<std::uint32_t>(std::stoul(parsed->host.substr(pct + 1)));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(parsed->port);
    if (inet_pton(AF_INET, parsed->host.c_str(), &a->sin_addr) != 1)
      return fail("bad IPv4 address");
    len = sizeof(sockaddr_in);
  }
  f->listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listen_fd_ < 0) return fail(os_error_text(errno));
  int one = 1;
  // As gRPC's own listener: reuse the address, never share the port.
  ::setsockopt(f->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(f->listen_fd_, SOMAXCONN) != 0)
    return fail("the address is in use or not available on this host");
  if (::getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    f->port_ = ntohs(parsed->v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe2(f->wake_fd_, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return f;
}

MainFront::~MainFront() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fd_)
    if (fd >= 0) ::close(fd);
}

void MainFront::start(grpc::Server* server, std::shared_ptr<ServerMetrics> metrics) {
  server_ = server;
  metrics_ = std::move(metrics);
  grpc::ChannelArguments args;
  channel_ = server->InProcessChannel(args);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void MainFront::stop() {
  if (!stopping_.exchange(true)) {
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }
  // Connections still waiting for their first bytes give up at once; calls
  // under way run to their end.
  std::unique_lock lock(workers_mu_);
  workers_done_.wait(lock, [this] { return workers_ == 0; });
}

void MainFront::accept_loop() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char host[INET6_ADDRSTRLEN] = "";
    std::string peer;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      peer = fmt::format("ipv4:{}:{}", host, ntohs(a->sin_port));
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      peer = fmt::format("ipv6:[{}]:{}", host, ntohs(a->sin6_port));
    }
    {
      std::lock_guard lock(workers_mu_);
      if (workers_ >= limits_.max_connections) {
        // Answered from here, without a thread: the cap bounds threads too.
        (void)::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        // Bytes the client sent ahead are taken, so that closing does not
        // reset the connection before the client reads the answer.
        char sink[4096];
        for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(fd);
        continue;
      }
      ++workers_;
    }
    std::thread([this, fd, peer = std::move(peer)] {
      serve_connection(fd, peer);
      std::lock_guard lock(workers_mu_);
      if (--workers_ == 0) workers_done_.notify_all();
    }).detach();
  }
}

void MainFront::serve_connection(int fd, std::string peer) {
  // Peek until the bytes either are the HTTP/2 preface or cannot become it.
  char head[kHttp2Preface.size()];
  const auto until = Steady::now() + limits_.idle;
  for (;;) {
    if (wait_readable(fd, wake_fd_[0], until) != WaitEnd::Ready) {
      ::close(fd);
      return;
    }
    ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    std::string_view seen(head, static_cast<std::size_t>(n));
    if (!kHttp2Preface.starts_with(seen)) break;
    if (seen.size() == kHttp2Preface.size()) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // gRPC's poller reads the socket without ever waiting on it.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // gRPC owns the socket from here on.
      grpc::AddInsecureChannelFromFd(server_, fd);
      return;
    }
    // Part of the preface so far: wait for more.
    if (Steady::now() >= until) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  serve_http1(fd, peer);
  ::close(fd);
}

struct Http1Request {
  std::string method;
  std::string target;
  bool http10 = false;
  HeaderList headers;
  std::string body;
  // The call's deadline, counted from the arrival of the request's head.
  std::optional<Steady::time_point> deadline;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
  // Whether the "connection" header names the token.
  bool connection_has(std::string_view token) const {
    const std::string* v = header("connection");
    if (!v) return false;
    std::string_view rest = *v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (lower(trim(rest.substr(0, comma))) == token) return true;
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    return false;
  }
};

void MainFront::count_unserved(const Http1Request& request) {
  // A request whose head did not parse names no path and counts nowhere.
  if (!metrics_ || request.target.empty()) return;
  std::string_view path = request.target;
  count_request(*metrics_, path.substr(0, path.find('?')));
}

void MainFront::serve_http1(int fd, const std::string& peer) {
  // Bytes read and not yet used: a client may send its next request before
  // the answer to the last.
  std::string data;
  char buf[16384];
  for (std::size_t served = 0; served < limits_.max_requests && !stopping_.load(); ++served) {
    // Waits for more bytes: no longer than the idle limit, nor, once the
    // request has begun, past its own limit. Ready: bytes were appended.
    std::optional<Steady::time_point> request_until;
    if (!data.empty()) request_until = Steady::now() + limits_.request;
    Http1Request request;
    auto read_more = [&]() -> WaitEnd {
      auto until = Steady::now() + limits_.idle;
      if (request_until) until = std::min(until, *request_until);
      if (request.deadline) until = std::min(until, *request.deadline);
      WaitEnd end = wait_readable(fd, wake_fd_[0], until);
      if (end != WaitEnd::Ready) return end;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return WaitEnd::Stopped;
      if (!request_until) request_until = Steady::now() + limits_.request;
      data.append(buf, static_cast<std::size_t>(n));
      return WaitEnd::Ready;
    };
    // A request that had begun and did not arrive whole in time is answered
    // 408, or, when it was the call's deadline that passed, "Timeout
    // expired"; silence between requests just closes the connection.
    // A request the front answers itself is counted here; one it hands on
    // is counted by the gate.
    auto refuse = [&](int code, std::string_view reason) {
      count_unserved(request);
      answer_empty(fd, code, reason);
    };
    auto cut_short = [&](WaitEnd end) {
      if (end != WaitEnd::TimedOut) return;
      count_unserved(request);
      if (request.deadline && Steady::now() >= *request.deadline)
        (void)send_all(fd, timeout_expired_answer(false));
      else if (request_until)
        answer_empty(fd, 408, "Request Timeout");
    };

    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHeadBytes)
        return answer_empty(fd, 431, "Request Header Fields Too Large");
      if (auto end = read_more(); end != WaitEnd::Ready) return cut_short(end);
    }
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 ||
        !request_line.substr(sp2 + 1).starts_with("HTTP/1."))
      return answer_empty(fd, 400, "Bad Request");
    request.method = request_line.substr(0, sp1);
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
    // A path gRPC cannot route is not counted under its bytes either.
    if (!carried_path(request.target)) {
      request.target.clear();
      return refuse(400, "Bad Request");
    }
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || !token_name(line.substr(0, colon)))
        return refuse(400, "Bad Request");
      std::string name = lower(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (!carried_value(value)) return refuse(400, "Bad Request");
      if (name.ends_with("-bin") && forwarded_header(name) && !base64_text(value))
        return refuse(400, "Bad Request");
      request.headers.emplace_back(std::move(name), std::string(value));
    }
    const std::string* type = request.header("content-type");
    bool web = false;
    for (const char* t : kWebTypes) web = web || (type && *type == t);
    if (!web) return refuse(400, "Bad Request");
    if (request.method != "POST") return refuse(405, "Method Not Allowed");
    const std::string* length_text = request.header("content-length");
    if (!length_text || length_text->empty() || request.header("transfer-encoding"))
      return refuse(400, "Bad Request");
    // Two lengths that differ leave the body's end to whichever one a reader
    // picks, and the rest would be served as a request of its own.
    for (const auto& [k, v] : request.headers)
      if (k == "content-length" && v != *length_text) return refuse(400, "Bad Request");
    std::uint64_t length = 0;
    for (char c : *length_text) {
      if (c < '0' || c > '9') return refuse(400, "Bad Request");
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
      if (length > max_body_bytes_) return refuse(413, "Payload Too Large");
    }
    data.erase(0, head_end + 4);
    // The call's deadline: the client's grpc-timeout; the front sets no
    // server-side timeout of its own.
    if (const auto* timeout = request.header("grpc-timeout")) {
      if (auto d = parse_grpc_timeout(*timeout)) {
        auto bounded = std::min(*d, std::chrono::nanoseconds(std::chrono::hours(24 * 365)));
        request.deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(bounded);
      } else {
        log::trace(kTarget, fmt::format("Error parsing `grpc-timeout` header \"{}\"", *timeout));
      }
    }
    // A client that waits to be told to send its body (expect: 100-continue)
    // is told to go on.
    if (const auto* expect = request.header("expect");
        expect && lower(*expect) == "100-continue" && data.size() < length &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    while (data.size() < length)
      if (auto end = read_more(); end != WaitEnd::Ready) return cut_short(end);
    request.body = data.substr(0, length);
    data.erase(0, length);

    const bool keep = !request.http10 && !request.connection_has("close") &&
                      served + 1 < limits_.max_requests && !stopping_.load();
    if (!serve_request(fd, peer, request, keep) || !keep) return;
  }
}

bool MainFront::serve_request(int fd, const std::string& peer, Http1Request& request, bool keep) {
  const std::string* type = request.header("content-type");
  const bool text_request = type->starts_with("application/grpc-web-text");
  const std::string* accept = request.header("accept");
  const bool text_answer = accept && (*accept == "application/grpc-web-text" ||
                                      *accept == "application/grpc-web-text+proto");
  const std::string connection = keep ? "" : "connection: close\r\n";

  auto respond = [&](const grpc::Status& status, const std::vector<std::string>& messages,
                     const HeaderList& metadata) {
    auto a = web_answer(status, messages, metadata, text_answer);
    std::string out = "HTTP/1.1 200 OK\r\n";
    for (const auto& [k, v] : a.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("content-length: {}\r\n{}\r\n", a.body.size(), connection);
    out += a.body;
    return send_all(fd, out);
  };

  std::string raw;
  if (text_request) {
    auto decoded = base64_decode(request.body);
    if (!decoded) count_unserved(request);
    if (!decoded)
      return respond(grpc::Status(grpc::StatusCode::INTERNAL, "gRPC-Web text body is not base64"),
                     {}, {});
    raw = std::move(*decoded);
  } else {
    raw = std::move(request.body);
  }
  auto frames = read_web_frames(raw);
  if (!frames) count_unserved(request);
  if (!frames) return respond(frames.error(), {}, {});
  // gRPC would wait for the end of a unary call's second message forever;
  // the client gets its answer now.
  if (takes_one_message(request.target).value_or(false) && frames->messages.size() != 1) {
    count_unserved(request);
    return respond(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                fmt::format("{} takes one request message; the request carried {}",
                                            request.target, frames->messages.size())),
                   {}, {});
  }

  grpc::ClientContext ctx;
  for (const auto& [k, v] : request.headers) {
    if (!forwarded_header(k)) continue;
    // Binary values come base64 in HTTP/1.1 (checked with the head); gRPC
    // carries them as bytes. Tabs travel as spaces (see carried_value).
    if (k.ends_with("-bin")) {
      ctx.AddMetadata(k, base64_decode(v).value_or(""));
    } else {
      std::string value = v;
      std::replace(value.begin(), value.end(), '\t', ' ');
      ctx.AddMetadata(k, value);
    }
  }
  if (!peer.empty()) ctx.AddMetadata(std::string(kFrontPeerHeader), peer);
  const std::optional<Steady::time_point> deadline = request.deadline;
  if (deadline)
    ctx.set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Steady::now()) +
        kDeadlineSlack);

  // One call on the in-process channel, run to its end on this thread. The
  // front's deadline holds until the call's first message or its status;
  // meanwhile the client is watched, and either one's end cancels the call.
  grpc::GenericStub stub(channel_);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, request.target, &cq);
  bool answered = false;  // a reply message has come back
  bool timed_out = false;
  bool gone = false;
  auto step = [&](auto&& op) {
    void* tag;
    bool ok = false;
    op(reinterpret_cast<void*>(1));
    for (;;) {
      const bool watch_deadline = deadline && !answered && !timed_out;
      auto until = Steady::now() + kWatchTick;
      if (watch_deadline) until = std::min(until, *deadline);
      auto at =
          std::chrono::system_clock::now() +
          std::chrono::duration_cast<std::chrono::system_clock::duration>(until - Steady::now());
      switch (cq.AsyncNext(&tag, &ok, at)) {
        case grpc::CompletionQueue::GOT_EVENT: return ok;
        case grpc::CompletionQueue::SHUTDOWN: return false;
        case grpc::CompletionQueue::TIMEOUT: break;
      }
      if (watch_deadline && Steady::now() >= *deadline) {
        timed_out = true;
        ctx.TryCancel();
      } else if (!gone && client_gone(fd)) {
        gone = true;
        ctx.TryCancel();
      }
    }
  };
  // Over HTTP/1.1 the answer goes out as the messages come: the head with
  // the first message, each message as one chunk (base64 on its own in the
  // text form), the trailers frame as the last. An HTTP/1.0 client gets the
  // whole answer at the end.
  bool streaming = false;
  auto send_chunk = [&](std::string bytes) {
    if (text_answer) bytes = base64_encode(bytes, true);
    return send_all(fd, fmt::format("{:x}\r\n", bytes.size()) + bytes + "\r\n");
  };
  auto stream_out = [&](const std::string& message) {
    if (!streaming) {
      streaming = true;
      if (!send_all(fd, fmt::format("HTTP/1.1 200 OK\r\ncontent-type: {}\r\n"
                                    "transfer-encoding: chunked\r\n{}\r\n",
                                    web_content_type(text_answer), connection)))
        return false;
    }
    return send_chunk(web_data_frame(message));
  };
  std::vector<std::string> replies;
  grpc::Status status;
  if (step([&](void* t) { call->StartCall(t); })) {
    for (const auto& m : frames->messages) {
      grpc::Slice slice(m);
      grpc::ByteBuffer buffer(&slice, 1);
      if (!step([&](void* t) { call->Write(buffer, t); })) break;
    }
    (void)step([&](void* t) { call->WritesDone(t); });
    for (;;) {
      grpc::ByteBuffer buffer;
      if (!step([&](void* t) { call->Read(&buffer, t); })) break;
      std::vector<grpc::Slice> slices;
      std::string message;
      if (buffer.Dump(&slices).ok())
        for (const auto& s : slices)
          message.append(reinterpret_cast<const char*>(s.begin()), s.size());
      answered = true;
      if (request.http10) {
        replies.push_back(std::move(message));
      } else if (!gone && !stream_out(message)) {
        gone = true;
        ctx.TryCancel();
      }
    }
  }
  (void)step([&](void* t) { call->Finish(&status, t); });
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  if (gone) return false;
  // gRPC's own deadline trails the front's; should it still come first (a
  // loaded machine), its bare status means the same.
  if (!timed_out && deadline && !answered &&
      status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
      status.error_details().empty() && Steady::now() >= *deadline)
    timed_out = true;
  if (timed_out && !streaming) return send_all(fd, timeout_expired_answer(keep));
  HeaderList metadata;
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
    std::string key(k.data(), k.size());
    if (key.starts_with("grpc-")) continue;
    std::string value(v.data(), v.size());
    metadata.emplace_back(key, key.ends_with("-bin") ? base64_encode(value, false) : value);
  }
  if (streaming)
    return send_chunk(grpc_web_trailers_frame(web_trailers(status, metadata))) &&
           send_all(fd, "0\r\n\r\n");
  return respond(status, replies, metadata);
}

}  // namespace tavro::server
