#include "server/main_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_posix.h>

#include "base/display_forms.h"
#include "server/call_gate.h"
#include "server/socket_address.h"

namespace tavro::server {

namespace {

// How long a new connection may take to show its first bytes, and an
// HTTP/1.1 client to send its request.
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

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

// Whether the socket has bytes before the read timeout; false as soon as the
// front stops (the wake pipe turns readable for good).
bool wait_readable(int fd, int wake) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int n;
  do {
    n = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kReadTimeout).count()));
  } while (n < 0 && errno == EINTR);
  return n > 0 && !p[1].revents && p[0].revents;
}

void answer_empty(int fd, int code, std::string_view reason) {
  (void)send_all(fd, fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n",
                                 code, reason));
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

}  // namespace

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value.substr(0, value.size() - 1)) {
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

WebAnswer web_answer(const grpc::Status& status, const std::vector<std::string>& messages,
                     const HeaderList& metadata, bool text) {
  WebAnswer a;
  a.headers.emplace_back("content-type",
                         text ? "application/grpc-web-text+proto" : "application/grpc-web+proto");
  HeaderList trailers;
  trailers.emplace_back("grpc-status", std::to_string(static_cast<int>(status.error_code())));
  trailers.emplace_back("grpc-message", percent_encode(status.error_message()));
  if (!status.error_details().empty())
    trailers.emplace_back("grpc-status-details-bin", base64_encode(status.error_details(), false));
  for (const auto& m : metadata) trailers.push_back(m);
  std::string body;
  if (messages.empty() && !status.ok()) {
    // Trailers-only: the status stands in the head, and the rewrite moves it
    // into the body for clients that cannot read trailers.
    for (auto& t : trailers) a.headers.push_back(std::move(t));
    rewrite_trailers_only(a.headers, body);
  } else {
    for (const auto& m : messages) {
      body += '\0';
      for (int shift = 24; shift >= 0; shift -= 8)
        body += static_cast<char>((m.size() >> shift) & 0xff);
      body += m;
    }
    body += grpc_web_trailers_frame(trailers);
  }
  a.body = text ? base64_encode(body, true) : std::move(body);
  return a;
}

ServerResult<std::unique_ptr<MainFront>> MainFront::bind(const std::string& address,
                                                         std::uint64_t max_body_bytes) {
  auto fail = [&](std::string why) -> ServerResult<std::unique_ptr<MainFront>> {
    return std::unexpected(
        ServerError::Io{fmt::format("could not bind flight_listen {}: {}", address, why)});
  };
  auto parsed = parse_socket_address(address);
  if (!parsed) return fail(parsed.error());
  std::unique_ptr<MainFront> f(new MainFront());
  f->max_body_bytes_ = max_body_bytes;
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

void MainFront::start(grpc::Server* server) {
  server_ = server;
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
  for (;;) {
    if (!wait_readable(fd, wake_fd_[0])) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  serve_http1(fd, peer);
  ::close(fd);
}

void MainFront::serve_http1(int fd, const std::string& peer) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[16384];
  while (head_end == std::string::npos) {
    if (data.size() > kMaxHeadBytes || !wait_readable(fd, wake_fd_[0])) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    head_end = data.find("\r\n\r\n");
  }
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 ||
      !request_line.substr(sp2 + 1).starts_with("HTTP/1."))
    return answer_empty(fd, 400, "Bad Request");
  std::string method(request_line.substr(0, sp1));
  std::string target(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  HeaderList headers;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return answer_empty(fd, 400, "Bad Request");
    headers.emplace_back(lower(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }
  auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  };
  const std::string* type = header("content-type");
  bool web = false;
  for (const char* t : kWebTypes) web = web || (type && *type == t);
  if (!web) return answer_empty(fd, 400, "Bad Request");
  if (method != "POST") return answer_empty(fd, 405, "Method Not Allowed");
  const std::string* length_text = header("content-length");
  if (!length_text || header("transfer-encoding")) return answer_empty(fd, 400, "Bad Request");
  std::uint64_t length = 0;
  for (char c : *length_text) {
    if (c < '0' || c > '9' || length > max_body_bytes_) return answer_empty(fd, 400, "Bad Request");
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (length > max_body_bytes_) return answer_empty(fd, 413, "Payload Too Large");
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    if (!wait_readable(fd, wake_fd_[0])) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  body.resize(length);
  const bool text_request = type->starts_with("application/grpc-web-text");
  const std::string* accept = header("accept");
  const bool text_answer = accept && (*accept == "application/grpc-web-text" ||
                                      *accept == "application/grpc-web-text+proto");

  auto respond = [&](const grpc::Status& status, const std::vector<std::string>& messages,
                     const HeaderList& metadata) {
    auto a = web_answer(status, messages, metadata, text_answer);
    std::string out = "HTTP/1.1 200 OK\r\n";
    for (const auto& [k, v] : a.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", a.body.size());
    out += a.body;
    (void)send_all(fd, out);
  };

  std::string raw;
  if (text_request) {
    auto decoded = base64_decode(body);
    if (!decoded)
      return respond(grpc::Status(grpc::StatusCode::INTERNAL, "gRPC-Web text body is not base64"),
                     {}, {});
    raw = std::move(*decoded);
  } else {
    raw = std::move(body);
  }
  auto frames = read_web_frames(raw);
  if (!frames) return respond(frames.error(), {}, {});

  grpc::ClientContext ctx;
  for (const auto& [k, v] : headers)
    if (forwarded_header(k)) ctx.AddMetadata(k, v);
  if (!peer.empty()) ctx.AddMetadata(std::string(kFrontPeerHeader), peer);
  if (const auto* timeout = header("grpc-timeout"))
    if (auto d = parse_grpc_timeout(*timeout))
      ctx.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::min(*d, std::chrono::nanoseconds(std::chrono::hours(24 * 365)))));

  // One call on the in-process channel, run to its end on this thread.
  grpc::GenericStub stub(channel_);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, target, &cq);
  auto step = [&](auto&& op) {
    void* tag;
    bool ok = false;
    op(reinterpret_cast<void*>(1));
    if (!cq.Next(&tag, &ok)) return false;
    return ok;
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
      replies.push_back(std::move(message));
    }
  }
  (void)step([&](void* t) { call->Finish(&status, t); });
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  HeaderList metadata;
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
    std::string key(k.data(), k.size());
    if (key.starts_with("grpc-")) continue;
    std::string value(v.data(), v.size());
    metadata.emplace_back(key, key.ends_with("-bin") ? base64_encode(value, false) : value);
  }
  respond(status, replies, metadata);
}

}  // namespace tavro::server
