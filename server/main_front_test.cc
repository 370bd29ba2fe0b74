#include "server/main_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "server/call_gate.h"
#include "server/server_metrics.h"
#include "server/service_router.h"
#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/job.pb.h"
#include "tests/support/temp_dir.h"

namespace tavro::server {
namespace {

constexpr std::string_view kDescribe = "/tavro.v1.catalog.CatalogService/DescribeModel";

constexpr std::string_view kClearTenant = "/tavro.v1.catalog.CatalogService/ClearTenant";

// The router behind the front, as the server builds it: no listening port of
// gRPC's own. `mount` gives further handlers before the server starts.
class FrontServer {
 public:
  explicit FrontServer(FrontLimits limits = {},
                       const std::function<void(ServiceRouter&)>& mount = {},
                       std::shared_ptr<ServerMetrics> metrics = nullptr)
      : router_(ServiceSet{ServiceTier::Core}, nullptr) {
    (void)router_.set_handler(kDescribe, [](UnaryCall&, const google::protobuf::Message& req,
                                            google::protobuf::Message& reply) {
      const auto& r = static_cast<const v1::catalog::DescribeModelRequest&>(req);
      if (r.model_id().empty())
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "model_id is required");
      static_cast<v1::catalog::DescribeModelResponse&>(reply).set_name("name of " + r.model_id());
      return grpc::Status::OK;
    });
    if (mount) mount(router_);
    auto front = MainFront::bind("127.0.0.1:0", 1 << 20, limits);
    EXPECT_TRUE(front.has_value());
    front_ = std::move(*front);
    grpc::ServerBuilder builder;
    apply_codec_settings(builder, 1 << 20);
    router_.register_on(builder);
    server_ = builder.BuildAndStart();
    router_.start();
    front_->start(server_.get(), std::move(metrics));
  }
  ~FrontServer() {
    front_->stop();
    server_->Shutdown();
    router_.stop();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(front_->port()); }
  std::uint16_t port() const { return front_->port(); }

 private:
  ServiceRouter router_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<MainFront> front_;
};

std::string frame(std::uint8_t flag, const std::string& payload) {
  std::string out(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((payload.size() >> shift) & 0xff);
  return out + payload;
}

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One request with curl, a client independent of the server's code.
HttpAnswer curl(const std::string& url, const std::string& method,
                const std::vector<std::string>& headers, const std::string& body) {
  testing::TempDir dir("front");
  auto file = dir.path() / "body";
  std::ofstream(file, std::ios::binary) << body;
  std::string command = "curl -s -i --http1.1 -X " + method;
  for (const auto& h : headers) command += " -H '" + h + "'";
  command += " --data-binary @" + file.string() + " " + url;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  HttpAnswer a;
  auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = out.substr(0, end);
  a.body = out.substr(end + 4);
  if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

// A raw HTTP/1.1 connection, to see what a library client hides: which
// socket carries which request, and when the server closes it.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConnection() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  struct Answer {
    int status = 0;
    std::string head;  // lower case
    std::string body;
  };
  // One whole answer (its head and content-length body); none when the
  // connection closed first or nothing came in time.
  std::optional<Answer> read_answer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    Answer a;
    for (char c : pending_.substr(0, end))
      a.head += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    a.status = std::stoi(a.head.substr(9, 3));
    pending_.erase(0, end + 4);
    if (a.head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        auto chunk = read_chunk(until);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) return a;
        a.body += *chunk;
      }
    }
    std::size_t length = 0;
    if (auto at = a.head.find("content-length: "); at != std::string::npos)
      length = std::stoul(a.head.substr(at + 16));
    while (pending_.size() < length)
      if (!fill(until)) return std::nullopt;
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }
  // The head of an answer that is to come in chunks, without its body.
  std::optional<std::string> read_head(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    return head;
  }
  // One chunk of a chunked body; empty for the last.
  std::optional<std::string> read_chunk(std::chrono::steady_clock::time_point until) {
    std::size_t line;
    while ((line = pending_.find("\r\n")) == std::string::npos)
      if (!fill(until)) return std::nullopt;
    std::size_t size = std::stoul(pending_.substr(0, line), nullptr, 16);
    while (pending_.size() < line + 2 + size + 2)
      if (!fill(until)) return std::nullopt;
    std::string chunk = pending_.substr(line + 2, size);
    pending_.erase(0, line + 2 + size + 2);
    return chunk;
  }
  // How long the server took to close the connection (nothing more may
  // arrive); none when it was still open after `wait`.
  std::optional<std::chrono::milliseconds> wait_closed(std::chrono::milliseconds wait) {
    auto start = std::chrono::steady_clock::now();
    while (fill(start + wait)) {
    }
    if (!closed_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  bool closed() const { return closed_; }
  const std::string& unread() const { return pending_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

// A gRPC-Web request of the call at `path` with one message.
std::string web_request(std::string_view path, const std::string& message,
                        const std::string& extra_headers = "") {
  std::string body = frame(0, message);
  return fmt::format(
      "POST {} HTTP/1.1\r\nhost: front\r\ncontent-type: application/grpc-web+proto\r\n"
      "content-length: {}\r\n{}\r\n{}",
      path, body.size(), extra_headers, body);
}

std::string describe(const std::string& model) {
  v1::catalog::DescribeModelRequest req;
  req.set_model_id(model);
  return req.SerializeAsString();
}

std::string described(const std::string& model) {
  v1::catalog::DescribeModelResponse reply;
  reply.set_name("name of " + model);
  return frame(0, reply.SerializeAsString()) + frame(0x80, "grpc-status:0\r\ngrpc-message:\r\n");
}

TEST(MainFront, GrpcWebCallsReachTheRouter) {
  FrontServer s;
  v1::catalog::DescribeModelRequest req;
  req.set_model_id("m1");
  const std::string url = "http://" + s.address();
  const std::string web = "content-type: application/grpc-web+proto";

  // A call that fails before any message: trailers-only, the status in the
  // body's trailers frame, the head holding only the content type.
  auto unbuilt =
      curl(url + "/tavro.v1.catalog.CatalogService/ListSources", "POST", {web}, frame(0, ""));
  EXPECT_EQ(unbuilt.status, 200) << unbuilt.head;
  EXPECT_NE(unbuilt.head.find("content-type: application/grpc-web+proto"), std::string::npos);
  EXPECT_EQ(unbuilt.head.find("grpc-status"), std::string::npos) << unbuilt.head;
  EXPECT_EQ(unbuilt.body,
            frame(0x80,
                  "grpc-status:12\r\ngrpc-message:ListSources is not available in this "
                  "build\r\n"));

  // A call that answers: its data frame, then the trailers frame.
  auto ok = curl(url + std::string(kDescribe), "POST", {web}, frame(0, req.SerializeAsString()));
  EXPECT_EQ(ok.status, 200);
  v1::catalog::DescribeModelResponse reply;
  reply.set_name("name of m1");
  EXPECT_EQ(ok.body, frame(0, reply.SerializeAsString()) +
                         frame(0x80, "grpc-status:0\r\ngrpc-message:\r\n"));

  // The text form, base64 both ways, with the same answer inside.
  auto text = curl(url + std::string(kDescribe), "POST",
                   {"content-type: application/grpc-web-text", "accept: application/grpc-web-text"},
                   "AAAAAAQKAm0x");  // frame(0, req) in base64
  EXPECT_EQ(text.status, 200);
  EXPECT_NE(text.head.find("content-type: application/grpc-web-text+proto"), std::string::npos);
  EXPECT_EQ(text.body.find('\0'), std::string::npos);
  EXPECT_FALSE(text.body.empty());

  // The handler's refusal, and a compressed request frame that never
  // reaches it.
  auto invalid = curl(url + std::string(kDescribe), "POST", {web}, frame(0, ""));
  EXPECT_EQ(invalid.body, frame(0x80, "grpc-status:3\r\ngrpc-message:model_id is required\r\n"));
  auto compressed =
      curl(url + std::string(kDescribe), "POST", {web}, frame(1, req.SerializeAsString()));
  EXPECT_EQ(compressed.body.substr(5, 15), "grpc-status:12\r");

  // Not gRPC-Web: 405 for another method, 400 for anything else.
  EXPECT_EQ(curl(url + std::string(kDescribe), "PUT", {web}, "").status, 405);
  EXPECT_EQ(curl(url + "/", "POST", {"content-type: text/plain"}, "x").status, 400);
  EXPECT_EQ(
      curl(url + std::string(kDescribe), "POST", {"content-type: application/grpc"}, "").status,
      400);
}

// HTTP/2 clients on the same port get gRPC itself.
TEST(MainFront, Http2ConnectionsGoToGrpc) {
  FrontServer s;
  auto channel = grpc::CreateChannel(s.address(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  v1::catalog::DescribeModelRequest req;
  req.set_model_id("m2");
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    std::string bytes = req.SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, std::string(kDescribe), grpc::StubOptions(), &in, &out,
                   [&](grpc::Status st) { done.set_value(std::move(st)); });
    auto status = done.get_future().get();
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(out.Dump(&slices).ok());
    std::string reply_bytes;
    for (auto& sl : slices)
      reply_bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    v1::catalog::DescribeModelResponse reply;
    ASSERT_TRUE(reply.ParseFromString(reply_bytes));
    EXPECT_EQ(reply.name(), "name of m2");
  }
}

// Small limits, so that each one shows within a test's time.
FrontLimits small_limits() {
  FrontLimits l;
  l.idle = std::chrono::milliseconds(400);
  l.request = std::chrono::milliseconds(1500);
  l.max_requests = 3;
  return l;
}

// Several requests on one connection, sent one after the other or ahead of
// their answers; the connection ends after max_requests, or when the client
// asks for it.
TEST(MainFront, KeepsAnHttp1ConnectionForSeveralRequests) {
  FrontServer s(small_limits());
  {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(web_request(kDescribe, describe("a"))));
    auto first = c.read_answer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, described("a"));
    EXPECT_EQ(first->head.find("connection: close"), std::string::npos) << first->head;
    // The second and third at once, before either answer.
    ASSERT_TRUE(
        c.send(web_request(kDescribe, describe("b")) + web_request(kDescribe, describe("c"))));
    auto second = c.read_answer();
    auto third = c.read_answer();
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->body, described("b"));
    EXPECT_EQ(third->body, described("c"));
    EXPECT_EQ(second->head.find("connection: close"), std::string::npos);
    EXPECT_NE(third->head.find("connection: close"), std::string::npos) << third->head;
    EXPECT_TRUE(c.wait_closed(std::chrono::seconds(2)));
  }
  {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(web_request(kDescribe, describe("d"), "connection: close\r\n")));
    auto only = c.read_answer();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->body, described("d"));
    EXPECT_NE(only->head.find("connection: close"), std::string::npos);
    EXPECT_TRUE(c.wait_closed(std::chrono::seconds(2)));
  }
  {
    // HTTP/1.0: one request, its whole answer with its length, then the end.
    RawConnection c(s.port());
    std::string request = web_request(kDescribe, describe("e"));
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    ASSERT_TRUE(c.send(request));
    auto only = c.read_answer();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->body, described("e"));
    EXPECT_NE(only->head.find("content-length: "), std::string::npos) << only->head;
    EXPECT_TRUE(c.wait_closed(std::chrono::seconds(2)));
  }
}

// No client holds a connection, its thread and its socket past the limits:
// silence before or between requests ends it at the idle limit, a request
// trickled in byte by byte at the request limit (answered 408).
TEST(MainFront, ClosesIdleAndTrickledConnectionsAtTheirLimits) {
  const FrontLimits limits = small_limits();
  FrontServer s(limits);
  const auto margin = std::chrono::milliseconds(2000);
  {
    SCOPED_TRACE("silent from the start");
    RawConnection c(s.port());
    auto closed = c.wait_closed(limits.idle + margin);
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, limits.idle - std::chrono::milliseconds(50));
  }
  {
    SCOPED_TRACE("silent after an answer");
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(web_request(kDescribe, describe("a"))));
    ASSERT_TRUE(c.read_answer());
    auto closed = c.wait_closed(limits.idle + margin);
    ASSERT_TRUE(closed);
    EXPECT_GE(*closed, limits.idle - std::chrono::milliseconds(50));
  }
  {
    SCOPED_TRACE("silent inside a request");
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\n"));
    auto answer = c.read_answer(limits.idle + margin);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 408);
    EXPECT_TRUE(c.wait_closed(margin));
  }
  {
    SCOPED_TRACE("a request trickled in");
    RawConnection c(s.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\n"));
    // A header line at half the idle limit, each one keeping the connection
    // from falling silent, until the server gives up.
    while (!c.closed() && std::chrono::steady_clock::now() - start < limits.request + margin) {
      // Reads what comes meanwhile, so the answer is taken before any reset.
      (void)c.wait_closed(limits.idle / 2);
      if (c.closed() || !c.send("x-slow: 1\r\n")) break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, limits.request + margin);
    EXPECT_GE(took, limits.request - std::chrono::milliseconds(50));
    EXPECT_NE(c.unread().find("HTTP/1.1 408"), std::string::npos) << c.unread();
  }
}

// A handler that waits for its call's stop (at most 10 s) and says whether
// it came.
void mount_stop_watcher(ServiceRouter& router, std::promise<bool>& stopped) {
  (void)router.set_handler(kClearTenant, [&stopped](UnaryCall& call, auto&, auto&) {
    auto token = call.gate.stop_token();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!token.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopped.set_value(token.stop_requested());
    return grpc::Status::OK;
  });
}

// A gRPC-Web call whose grpc-timeout passes before it answers is stopped and
// answered in gRPC's plain form, whatever form the client asked for; the
// connection then serves the next request.
TEST(MainFront, ADeadlinePassedAnswersTimeoutExpiredAndStopsTheCall) {
  struct Case {
    const char* name;
    const char* headers;
  };
  const Case cases[] = {
      {"binary", "grpc-timeout: 300m\r\n"},
      {"text", "grpc-timeout: 300m\r\naccept: application/grpc-web-text\r\n"},
      {"plus sign", "grpc-timeout: +300m\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> stopped;
    FrontServer s({}, [&](ServiceRouter& r) { mount_stop_watcher(r, stopped); });
    RawConnection conn(s.port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.send(web_request(kClearTenant, "", c.headers)));
    auto answer = conn.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->head.find("\r\ncontent-type: application/grpc\r\n"), std::string::npos)
        << answer->head;
    EXPECT_NE(answer->head.find("\r\ngrpc-status: 1\r\n"), std::string::npos) << answer->head;
    EXPECT_NE(answer->head.find("\r\ngrpc-message: timeout expired"), std::string::npos)
        << answer->head;
    EXPECT_TRUE(answer->body.empty());
    auto seen = stopped.get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(seen.get());
    ASSERT_TRUE(conn.send(web_request(kDescribe, describe("after"))));
    auto next = conn.read_answer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, described("after"));
  }
}

// A client that goes away while its call runs stops the call.
TEST(MainFront, AClientThatGoesAwayStopsItsCall) {
  std::promise<bool> stopped;
  FrontServer s({}, [&](ServiceRouter& r) { mount_stop_watcher(r, stopped); });
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(web_request(kClearTenant, "")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  conn.close();
  auto seen = stopped.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// A server stream's messages reach a gRPC-Web client as they are sent, each
// in a chunk of its own, not when the stream ends.
TEST(MainFront, StreamsServerMessagesAsTheyCome) {
  constexpr std::string_view kWaitJob = "/tavro.v1.job.JobService/WaitJob";
  std::promise<bool> stopped;
  FrontServer s({}, [&](ServiceRouter& r) {
    (void)r.set_stream_handler(
        kWaitJob, [&stopped](StreamCall& call, auto&, const StreamSend& send) {
          v1::job::WaitJobResponse first;
          first.mutable_progress()->set_phase("first");
          (void)send(first);
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!call.stop.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          stopped.set_value(call.stop.stop_requested());
          return grpc::Status::OK;
        });
  });
  RawConnection conn(s.port());
  v1::job::JobHandle handle;
  handle.set_job_id("j1");
  ASSERT_TRUE(conn.send(web_request(kWaitJob, handle.SerializeAsString())));
  auto head = conn.read_head(std::chrono::seconds(3));
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("transfer-encoding: chunked"), std::string::npos) << *head;
  EXPECT_NE(head->find("content-type: application/grpc-web+proto"), std::string::npos) << *head;
  auto chunk = conn.read_chunk(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  ASSERT_TRUE(chunk);
  v1::job::WaitJobResponse first;
  first.mutable_progress()->set_phase("first");
  EXPECT_EQ(*chunk, frame(0, first.SerializeAsString()));
  // The stream is still open; the client leaving ends it.
  conn.close();
  auto seen = stopped.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

// The requests the front answers itself count by their path, as the gate
// counts those it hands on; a path of nine bytes counts nowhere.
TEST(MainFront, CountsTheRequestsItAnswersItself) {
  auto metrics = *ServerMetrics::create();
  FrontServer s({}, {}, metrics);
  const std::string url = "http://" + s.address();
  EXPECT_EQ(curl(url + "/tavro.v1.eval.EvalService/EvalPerQuery?x=1", "GET",
                 {"content-type: application/grpc-web"}, "")
                .status,
            405);
  EXPECT_EQ(curl(url + "/tavro.v1.x", "POST", {"content-type: application/grpc"}, "").status, 400);
  EXPECT_EQ(curl(url + "/tavro.v1", "POST", {"content-type: text/plain"}, "x").status, 400);
  const std::string text = metrics->encode();
  EXPECT_NE(text.find("tavro_grpc_requests_total 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tavro_eval_invocations_total 1\n"), std::string::npos) << text;
}

// No cross-origin answers: a preflight is not a gRPC-Web call, and no
// answer names an allowed origin, method or header.
TEST(MainFront, GivesNoCrossOriginAnswers) {
  FrontServer s;
  const std::string url = "http://" + s.address() + std::string(kDescribe);
  auto preflight = curl(url, "OPTIONS",
                        {"origin: http://elsewhere.example", "access-control-request-method: POST",
                         "access-control-request-headers: content-type,x-grpc-web"},
                        "");
  EXPECT_EQ(preflight.status, 400);
  EXPECT_TRUE(preflight.body.empty());
  auto call = curl(url, "POST",
                   {"content-type: application/grpc-web+proto", "origin: http://elsewhere.example"},
                   frame(0, describe("m")));
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, described("m"));
  for (const auto* a : {&preflight, &call}) {
    std::string head;
    for (char ch : a->head) head += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(head.find("access-control-"), std::string::npos) << a->head;
  }
}

TEST(MainFront, GrpcTimeoutValues) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    std::optional<nanoseconds> value;
  };
  const Case cases[] = {
      {"10S", nanoseconds(10'000'000'000)},
      {"500m", nanoseconds(500'000'000)},
      {"5M", nanoseconds(300'000'000'000)},
      {"7n", nanoseconds(7)},
      {"12345678u", nanoseconds(12'345'678'000)},
      {"", std::nullopt},
      {"S", std::nullopt},
      {"+5S", nanoseconds(5'000'000'000)},
      {"+1234567S", nanoseconds(1'234'567'000'000'000)},
      {"+12345678S", std::nullopt},
      {"+S", std::nullopt},
      {"5", std::nullopt},
      {"5s", std::nullopt},
      {"10X", std::nullopt},
      {"123456789S", std::nullopt},
      {"1 S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grpc_timeout(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tavro::server
