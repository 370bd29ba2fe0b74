#include "server/main_front.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "server/call_gate.h"
#include "server/server_metrics.h"
#include "server/service_router.h"
#include "tavro/v1/catalog.pb.h"
#include "tests/support/temp_dir.h"

namespace tavro::server {
namespace {

constexpr std::string_view kDescribe = "/tavro.v1.catalog.CatalogService/DescribeModel";

// The router behind the front, as the server builds it: no listening port of
// gRPC's own.
class FrontServer {
 public:
  FrontServer() : router_(ServiceSet{ServiceTier::Core}, nullptr) {
    (void)router_.set_handler(kDescribe, [](UnaryCall&, const google::protobuf::Message& req,
                                            google::protobuf::Message& reply) {
      const auto& r = static_cast<const v1::catalog::DescribeModelRequest&>(req);
      if (r.model_id().empty())
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "model_id is required");
      static_cast<v1::catalog::DescribeModelResponse&>(reply).set_name("name of " + r.model_id());
      return grpc::Status::OK;
    });
    auto front = MainFront::bind("127.0.0.1:0", 1 << 20);
    EXPECT_TRUE(front.has_value());
    front_ = std::move(*front);
    grpc::ServerBuilder builder;
    apply_codec_settings(builder, 1 << 20);
    builder.RegisterCallbackGenericService(&router_);
    server_ = builder.BuildAndStart();
    front_->start(server_.get());
  }
  ~FrontServer() {
    front_->stop();
    server_->Shutdown();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(front_->port()); }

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
      {"+5S", std::nullopt},
      {"10X", std::nullopt},
      {"123456789S", std::nullopt},
      {"1 S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grpc_timeout(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tavro::server
