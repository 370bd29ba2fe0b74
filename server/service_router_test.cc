#include "server/service_router.h"

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/limits.h"
#include "server/server_metrics.h"
#include "tavro/v1/catalog.pb.h"

namespace tavro::server {
namespace {

// A real server with the router alone, called through gRPC's generic stub so
// that any bytes can be sent to any path.
class RouterServer {
 public:
  explicit RouterServer(const ServiceSet& tiers, std::shared_ptr<RequestLimits> limits = nullptr)
      : router(tiers, limits), limits_(std::move(limits)) {}
  void start(std::uint64_t max_message_bytes = 64 << 20) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    apply_codec_settings(builder, max_message_bytes);
    if (limits_) {
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
      f.push_back(std::make_unique<LimitsInterceptorFactory>(limits_));
      builder.experimental().SetInterceptorCreators(std::move(f));
    }
    builder.RegisterCallbackGenericService(&router);
    server = builder.BuildAndStart();
    address = fmt_address(port);
    channel = grpc::CreateChannel(fmt_address(port), grpc::InsecureChannelCredentials());
    stub = std::make_unique<grpc::GenericStub>(channel);
  }
  ~RouterServer() {
    if (server) server->Shutdown();
  }
  static std::string fmt_address(int port) { return "127.0.0.1:" + std::to_string(port); }

  struct Answer {
    grpc::Status status;
    std::string reply;
  };
  Answer call(const std::string& path, const std::string& request,
              grpc_compression_algorithm compression = GRPC_COMPRESS_NONE) {
    grpc::ClientContext ctx;
    // A call that hangs fails the test instead of stalling it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (compression != GRPC_COMPRESS_NONE) ctx.set_compression_algorithm(compression);
    grpc::Slice slice(request);
    grpc::ByteBuffer in(&slice, 1), out;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Answer answer;
    stub->UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      answer.status = std::move(s);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    if (answer.status.ok()) {
      std::vector<grpc::Slice> slices;
      (void)out.Dump(&slices);
      for (auto& s : slices)
        answer.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return answer;
  }

  ServiceRouter router;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  std::string address;

 private:
  std::shared_ptr<RequestLimits> limits_;
};

const ServiceSet kAllTiers{ServiceTier::Core, ServiceTier::Event, ServiceTier::Eval};
constexpr std::string_view kClearTenant = "/tavro.v1.catalog.CatalogService/ClearTenant";

// Answers the empty reply and counts the calls that reached it.
UnaryHandler counting_handler(int& calls) {
  return [&calls](auto&, auto&, auto&) {
    ++calls;
    return grpc::Status::OK;
  };
}

TEST(ServiceRouter, AnswersPathsByExactMatch) {
  RouterServer s(ServiceSet{ServiceTier::Core});
  int calls = 0;
  ASSERT_TRUE(s.router.set_handler(
      "/tavro.v1.catalog.CatalogService/DescribeModel",
      [&](grpc::CallbackServerContext&, const google::protobuf::Message& req,
          google::protobuf::Message& reply) {
        ++calls;
        const auto& r = static_cast<const v1::catalog::DescribeModelRequest&>(req);
        if (r.model_id().empty())
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "model_id is required");
        static_cast<v1::catalog::DescribeModelResponse&>(reply).set_name(r.model_id());
        return grpc::Status::OK;
      }));
  s.start();

  v1::catalog::DescribeModelRequest req;
  req.set_model_id("m1");
  struct Case {
    const char* path;
    std::string request;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"/tavro.v1.catalog.CatalogService/DescribeModel", req.SerializeAsString(),
       grpc::StatusCode::OK, ""},
      {"/tavro.v1.catalog.CatalogService/DescribeModel", "", grpc::StatusCode::INVALID_ARGUMENT,
       "model_id is required"},
      {"/tavro.v1.catalog.CatalogService/DescribeModel", std::string("\x0a\x01\xff", 3),
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: DescribeModelRequest.model_id: invalid string value: "
       "data is not UTF-8 encoded"},
      {"/tavro.v1.catalog.CatalogService/describeModel", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      {"/tavro.v1.catalog.CatalogService/DescribeModel/", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      {"/tavro.v1.catalog.CatalogService/ListSources", "", grpc::StatusCode::UNIMPLEMENTED,
       "ListSources is not available in this build"},
      {"/tavro.v1.job.JobService/WaitJob", "", grpc::StatusCode::UNIMPLEMENTED,
       "WaitJob is not available in this build"},
      // Tiers not served: the services are not mounted at all.
      {"/tavro.v1.eval.EvalService/EvalEmbeddings", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      {"/tavro.v1.trigger.TriggerService/Publish", "", grpc::StatusCode::UNIMPLEMENTED, ""},
      // Peer-listener services are never routed here.
      {"/tavro.v1.gang.GangService/RunRank", "", grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  for (const auto& c : cases) {
    auto answer = s.call(c.path, c.request);
    EXPECT_EQ(answer.status.error_code(), c.code) << c.path << " " << answer.status.error_message();
    EXPECT_EQ(answer.status.error_message(), c.message) << c.path;
  }
  EXPECT_EQ(calls, 2);
  v1::catalog::DescribeModelResponse reply;
  ASSERT_TRUE(reply.ParseFromString(
      s.call("/tavro.v1.catalog.CatalogService/DescribeModel", req.SerializeAsString()).reply));
  EXPECT_EQ(reply.name(), "m1");
}

TEST(ServiceRouter, MountsTierServicesAndEveryMethod) {
  ServiceRouter core(ServiceSet{ServiceTier::Core}, nullptr);
  ServiceRouter all(kAllTiers, nullptr);
  // 26 catalog, 7 job, 4 audit, 7 pipeline, 8 embedding, 2 inference; then
  // 2 trigger and 5 eval.
  EXPECT_EQ(core.route_count(), 54u);
  EXPECT_EQ(all.route_count(), 61u);
  EXPECT_NE(all.find("/tavro.v1.eval.EvalService/EvalCalibration"), nullptr);
  EXPECT_TRUE(all.find("/tavro.v1.trigger.TriggerService/Subscribe")->server_streaming);
  EXPECT_FALSE(all.set_handler("/tavro.v1.trigger.TriggerService/Subscribe", {}));
}

TEST(ServiceRouter, CompressedRequestsNeverReachAHandler) {
  RouterServer s(kAllTiers);
  int calls = 0;
  ASSERT_TRUE(s.router.set_handler(kClearTenant, counting_handler(calls)));
  s.start();
  std::string unknown_fields;
  for (int i = 0; i < 32; ++i) unknown_fields += std::string("\x08\x01", 2);
  ASSERT_TRUE(s.call("/tavro.v1.catalog.CatalogService/ClearTenant", unknown_fields).status.ok());
  ASSERT_EQ(calls, 1);
  auto answer =
      s.call("/tavro.v1.catalog.CatalogService/ClearTenant", unknown_fields, GRPC_COMPRESS_GZIP);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED)
      << answer.status.error_message();
  EXPECT_EQ(calls, 1);
}

// A call the limits refuse is answered with their refusal; its handler never
// runs, and the admitted call is unaffected.
TEST(ServiceRouter, RefusedCallsNeverReachAHandler) {
  config::LimitsConfig config;
  config.max_in_flight = 1;
  auto limits = std::make_shared<RequestLimits>(config, *ServerMetrics::create());
  RouterServer s(kAllTiers, limits);
  std::atomic<int> calls = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(s.router.set_handler("/tavro.v1.catalog.CatalogService/ClearTenant",
                                   [&](auto&, auto&, auto&) {
                                     ++calls;
                                     released.wait();
                                     return grpc::Status::OK;
                                   }));
  s.start();
  auto first = std::async(std::launch::async, [&] {
    return s.call("/tavro.v1.catalog.CatalogService/ClearTenant", "").status;
  });
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto refused = s.call("/tavro.v1.catalog.CatalogService/ClearTenant", "");
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << refused.status.error_message();
  EXPECT_EQ(calls.load(), 1);
  release.set_value();
  EXPECT_TRUE(first.get().ok());
}

// The same refusals as another client library sees them.
TEST(ServiceRouter, GrpcJsClientSeesTheRefusals) {
  constexpr int kLimit = 4096;
  RouterServer s(kAllTiers);
  int calls = 0;
  ASSERT_TRUE(s.router.set_handler(kClearTenant, counting_handler(calls)));
  s.start(kLimit);
  std::string command = std::string(TAVRO_NODE) +
                        " " TAVRO_SOURCE_ROOT "/server/testing/router_calls.js " + s.address + " " +
                        std::to_string(kLimit);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::map<std::string, std::pair<int, std::string>> seen;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get())) {
    auto j = nlohmann::json::parse(line);
    seen[j["name"]] = {j["code"].get<int>(), j["details"].get<std::string>()};
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen["unbuilt"],
            std::make_pair(12, std::string("ListSources is not available in this build")));
  EXPECT_EQ(seen["unknown"].first, 12);
  EXPECT_EQ(seen["within limit"].first, 0) << seen["within limit"].second;
  EXPECT_EQ(seen["oversize"].first, 8) << seen["oversize"].second;
  EXPECT_EQ(seen["gzip"].first, 12) << seen["gzip"].second;
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tavro::server
