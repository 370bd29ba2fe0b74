#pragma once

// Internal to server/: the front of the main listener. It owns the listening
// socket and looks at the first bytes of each accepted connection without
// taking them (MSG_PEEK): a connection that opens with the HTTP/2 preface is
// handed whole to the gRPC server (AddInsecureChannelFromFd), which serves
// Flight SQL and the router on it; any other connection is read as HTTP/1.1.
//
// On HTTP/1.1 only gRPC-Web calls are served: a POST whose content-type is
// exactly "application/grpc-web", "application/grpc-web+proto",
// "application/grpc-web-text" or "application/grpc-web-text+proto". The call
// is made on the server's in-process channel, so it passes the same gate and
// router as every other call; its request frames are sent as the call's
// messages (base64 for the text forms) and its answer comes back in the
// gRPC-Web form: data frames, then the trailers frame, each sent as it
// comes in a chunk of its own (a server stream reaches the client message by
// message; an HTTP/1.0 client gets the whole answer at the end); a call that
// fails before any message is answered trailers-only, its status in the
// body's trailers frame. A gRPC-Web call with another method gets HTTP 405, any
// other HTTP/1.1 request HTTP 400, both with an empty body and the
// connection closed. No cross-origin (CORS) answers are given: a preflight
// OPTIONS is such another request, and no response carries an
// Access-Control header.
//
// A call's deadline is the client's "grpc-timeout" (the front has no
// server-side timeout of its own). When it passes before the call's first
// message or status, the call is cancelled (its stop token stops, reaching
// the engine and catalog work it runs) and the client gets gRPC's plain
// answer, not the gRPC-Web form: "content-type: application/grpc",
// "grpc-status: 1", "grpc-message: Timeout expired", no body. A client that
// goes away while its call runs cancels the call the same way.
//
// HTTP/1.1 connections are kept alive: several requests, one after the
// other, on one connection. A connection is closed when it has been silent
// for the idle limit (before its first bytes, between two requests, or in
// the middle of one), when a request has not arrived whole within the
// request limit from its first byte (answered 408), after max_requests
// requests, after an answer that ends the exchange (400, 405, 408, 413,
// 431), when the client asks for it ("connection: close", HTTP/1.0), and
// when the front stops. So a client that sends nothing, or trickles a
// request, holds its thread and socket no longer than those limits.
//
// A request frame flagged compressed, and a request trailers frame, never
// reach a handler: the first is refused like a compressed gRPC request, the
// second is dropped.
//
// Nothing the client wrote reaches gRPC unless gRPC can carry it: a header
// value outside visible ASCII, space and tab (a `-bin` header: outside
// base64), a path outside visible ASCII, or a head whose framing could be
// read two ways (a space before a colon, a folded line, two differing
// content-length headers, content-length beside transfer-encoding) is
// answered 400 and the connection closed. A call to a method that takes
// one request message (unary or server streaming) carrying any other
// number of them is answered INVALID_ARGUMENT.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/server.h>

#include "server/grpc_web.h"
#include "server/server_error.h"
#include "server/server_metrics.h"

namespace tavro::server {

// The first bytes of an HTTP/2 connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A "grpc-timeout" value: 1 to 8 digits and a unit (H M S m u n); none for
// anything else.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// The messages of a gRPC-Web request body (already base64-decoded): its data
// frames in order; trailers frames are dropped. Fails with the status to
// answer when a frame is cut short or flagged compressed.
struct WebFrames {
  std::vector<std::string> messages;
};
std::expected<WebFrames, grpc::Status> read_web_frames(std::string_view body);

// The gRPC-Web response body and head for a finished call.
struct WebAnswer {
  HeaderList headers;
  std::string body;
};
WebAnswer web_answer(const grpc::Status& status, const std::vector<std::string>& messages,
                     const HeaderList& metadata, bool text);

// One HTTP/1.1 request as read off its connection (main_front.cc).
struct Http1Request;

// The time and count limits of the front's connections.
struct FrontLimits {
  // Silence allowed before a connection's first bytes, between two requests,
  // and between two reads of one request.
  std::chrono::milliseconds idle{5'000};
  // Time for one HTTP/1.1 request to arrive whole, from its first byte.
  std::chrono::milliseconds request{60'000};
  // Requests served on one HTTP/1.1 connection.
  std::size_t max_requests = 1'000;
  // Connections the front holds at once (each on a thread of its own until
  // it is handed to gRPC or closed); past it a connection is answered 503
  // and closed without a thread.
  std::size_t max_connections = 512;
};

class MainFront {
 public:
  // Binds and listens on the address ("host:port"; port 0 picks one).
  // max_body_bytes bounds an HTTP/1.1 request body.
  static ServerResult<std::unique_ptr<MainFront>> bind(const std::string& address,
                                                       std::uint64_t max_body_bytes,
                                                       FrontLimits limits = {});
  ~MainFront();
  std::uint16_t port() const { return port_; }

  // Starts accepting connections for the server, which must outlive the
  // front or be shut down after stop(). metrics: where the requests the
  // front answers itself (400, 405, 408, 413, a deadline passed before the
  // body came, a body that is no gRPC-Web) are counted by their path, as
  // the call gate counts every call it sees; none: they are not counted.
  void start(grpc::Server* server, std::shared_ptr<ServerMetrics> metrics = nullptr);
  // Stops accepting and waits for the HTTP/1.1 calls under way; connections
  // already handed to gRPC are the server's.
  void stop();

 private:
  MainFront() = default;
  void accept_loop();
  void serve_connection(int fd, std::string peer);
  void serve_http1(int fd, const std::string& peer);
  // Serves one request read whole; false when the connection must close.
  bool serve_request(int fd, const std::string& peer, Http1Request& request, bool keep);
  // Counts a request the front answers without handing it on.
  void count_unserved(const Http1Request& request);

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::uint64_t max_body_bytes_ = 0;
  FrontLimits limits_;
  grpc::Server* server_ = nullptr;
  std::shared_ptr<ServerMetrics> metrics_;
  std::shared_ptr<grpc::Channel> channel_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  // Connection threads run detached; stop() waits until none is left.
  std::mutex workers_mu_;
  std::condition_variable workers_done_;
  std::size_t workers_ = 0;
};

}  // namespace tavro::server
