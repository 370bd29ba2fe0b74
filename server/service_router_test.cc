#include "server/service_router.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/catalog/testing/catalog_test_support.h"
#include "server/call_gate.h"
#include "server/server_metrics.h"
#include "server/session_store.h"
#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/job.pb.h"

namespace tavro::server {
namespace {

// A real server with the router alone, called through gRPC's generic stub so
// that any bytes can be sent to any path.
class RouterServer {
 public:
  explicit RouterServer(const ServiceSet& tiers, std::shared_ptr<CallGate> gate = nullptr)
      : router(tiers, std::move(gate)) {}
  void start(std::uint64_t max_message_bytes = 64 << 20) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    apply_codec_settings(builder, max_message_bytes);
    router.register_on(builder);
    server = builder.BuildAndStart();
    router.start();
    address = fmt_address(port);
    channel = grpc::CreateChannel(fmt_address(port), grpc::InsecureChannelCredentials());
    stub = std::make_unique<grpc::GenericStub>(channel);
  }
  ~RouterServer() {
    if (server) server->Shutdown();
    router.stop();
  }
  static std::string fmt_address(int port) { return "127.0.0.1:" + std::to_string(port); }

  struct Answer {
    grpc::Status status;
    std::string reply;
  };
  Answer call(const std::string& path, const std::string& request,
              grpc_compression_algorithm compression = GRPC_COMPRESS_NONE,
              std::chrono::milliseconds deadline = std::chrono::seconds(10),
              const std::string& session = "") {
    grpc::ClientContext ctx;
    // A call that hangs fails the test instead of stalling it.
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    if (!session.empty()) ctx.AddMetadata(std::string(kSessionHeader), session);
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
      [&](UnaryCall&, const google::protobuf::Message& req, google::protobuf::Message& reply) {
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
  RouterServer s(kAllTiers, CallGate::create(config, *ServerMetrics::create()));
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

// A handler that watches its call's stop token: it waits for the stop (at
// most 5 s) and says whether it came.
UnaryHandler stop_watching_handler(std::promise<bool>& stopped) {
  return [&stopped](UnaryCall& call, auto&, auto&) {
    auto token = call.gate.stop_token();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!token.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopped.set_value(token.stop_requested());
    return grpc::Status::OK;
  };
}

// An ordinary call that has not answered within request_timeout_secs is
// stopped, and the client gets the limit's answer, not the late reply.
TEST(ServiceRouter, RequestTimeoutStopsTheHandlerAndAnswersTheLimit) {
  config::LimitsConfig config;
  config.request_timeout_secs = 1;
  auto metrics = *ServerMetrics::create();
  RouterServer s(kAllTiers, CallGate::create(config, metrics));
  std::promise<bool> stopped;
  ASSERT_TRUE(s.router.set_handler(kClearTenant, stop_watching_handler(stopped)));
  s.start();
  auto answer = s.call(std::string(kClearTenant), "");
  EXPECT_TRUE(stopped.get_future().get());
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << answer.status.error_message();
  EXPECT_EQ(answer.status.error_message(),
            "request exceeded server.limits.request_timeout_secs (1s)");
  EXPECT_NE(metrics->encode().find("tavro_grpc_refused_total{reason=\"timeout\"} 1\n"),
            std::string::npos);
}

// The client's own deadline stops the call's work; gRPC answers the client.
TEST(ServiceRouter, TheClientDeadlineStopsTheHandler) {
  RouterServer s(kAllTiers);
  std::promise<bool> stopped;
  ASSERT_TRUE(s.router.set_handler(kClearTenant, stop_watching_handler(stopped)));
  s.start();
  auto t0 = std::chrono::steady_clock::now();
  auto answer =
      s.call(std::string(kClearTenant), "", GRPC_COMPRESS_NONE, std::chrono::milliseconds(300));
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto future = stopped.get_future();
  EXPECT_TRUE(future.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// The gate resolves the caller's tenant from its session header: a live
// session's tenant, none for no header; an id the store never issued is
// refused.
TEST(ServiceRouter, HandlersSeeTheTenantOfTheSession) {
  auto sessions = std::make_shared<SessionStore>();
  auto tenant = TenantId::random();
  auto id = sessions->open(tenant);
  ASSERT_TRUE(id.has_value());
  RouterServer s(kAllTiers, CallGate::create(config::LimitsConfig{}, *ServerMetrics::create(),
                                             SessionStoreResolver(sessions)));
  std::mutex mu;
  std::optional<TenantId> seen;
  ASSERT_TRUE(s.router.set_handler(kClearTenant, [&](UnaryCall& call, auto&, auto&) {
    std::lock_guard lock(mu);
    seen = call.gate.tenant();
    return grpc::Status::OK;
  }));
  s.start();
  const std::pair<std::string, std::optional<TenantId>> cases[] = {
      {*id, tenant},
      {"", std::nullopt},
  };
  for (const auto& [session, expected] : cases) {
    ASSERT_TRUE(
        s.call(std::string(kClearTenant), "", GRPC_COMPRESS_NONE, std::chrono::seconds(10), session)
            .status.ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, expected) << session;
  }
  // An id the store never issued is refused before any handler runs: it
  // never runs as no session.
  seen = tenant;
  auto unknown = s.call(std::string(kClearTenant), "", GRPC_COMPRESS_NONE, std::chrono::seconds(10),
                        std::string(32, '0'));
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, tenant) << "the handler ran";
}

// A network client cannot choose the budget it is counted under: the front's
// peer header is believed only on the in-process channel.
TEST(ServiceRouter, AClientCannotNameItsOwnConnectionBudget) {
  config::LimitsConfig config;
  config.max_in_flight = 0;
  config.max_in_flight_per_connection = 1;
  RouterServer s(kAllTiers, CallGate::create(config, *ServerMetrics::create()));
  std::atomic<int> calls = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(s.router.set_handler(kClearTenant, [&](auto&, auto&, auto&) {
    ++calls;
    released.wait();
    return grpc::Status::OK;
  }));
  s.start();
  auto first =
      std::async(std::launch::async, [&] { return s.call(std::string(kClearTenant), "").status; });
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ctx.AddMetadata(std::string(kFrontPeerHeader), "ipv4:10.9.8.7:1");
  grpc::ByteBuffer in(nullptr, 0), out;
  std::promise<grpc::Status> second;
  s.stub->UnaryCall(&ctx, std::string(kClearTenant), grpc::StubOptions(), &in, &out,
                    [&](grpc::Status st) { second.set_value(std::move(st)); });
  auto status = second.get_future().get();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_EQ(calls.load(), 1);
  release.set_value();
  EXPECT_TRUE(first.get().ok());
}

// Every call leaves the gate when it is done, refused or not, whatever its
// path.
TEST(ServiceRouter, EveryCallLeavesTheGate) {
  config::LimitsConfig config;
  config.max_in_flight = 1;
  auto gate = CallGate::create(config, *ServerMetrics::create());
  RouterServer s(kAllTiers, gate);
  int calls = 0;
  ASSERT_TRUE(s.router.set_handler(kClearTenant, counting_handler(calls)));
  s.start();
  for (const char* path : {"/tavro.v1.catalog.CatalogService/ClearTenant",
                           "/tavro.v1.catalog.CatalogService/ListSources", "/no.Such/Method"})
    (void)s.call(path, "");
  for (int i = 0; i < 100 && gate->calls_inside() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gate->calls_inside(), 0u);
  EXPECT_EQ(calls, 1);
}

// The catalog statement a handler runs for its call is cancelled with the
// call: a client deadline of 300 ms ends a twenty-second pg_sleep at once,
// and the pool's one connection serves the next call.
TEST(ServiceRouter, ACancelledCallCancelsItsCatalogStatement) {
  catalog::testing::CatalogPlace place(catalog::testing::Backend::Postgres);
  catalog::Catalog c = place.open(1);
  RouterServer s(kAllTiers);
  struct Run {
    std::chrono::steady_clock::duration took;
    std::string outcome;  // the value read, or the error's text
  };
  std::mutex mu;
  std::vector<Run> runs;
  std::condition_variable ran;
  std::atomic<int> calls{0};
  ASSERT_TRUE(s.router.set_handler(kClearTenant, [&](UnaryCall&, auto&, auto&) {
    const std::string sql =
        calls++ == 0 ? "SELECT pg_sleep(20)::text AS x" : "SELECT 'again'::text AS x";
    const auto start = std::chrono::steady_clock::now();
    auto set = c.query_on_pool(sql, {});
    Run run{
        std::chrono::steady_clock::now() - start,
        set ? catalog::CatalogRow(*set, 0).get_string("x").value_or("?") : set.error().display()};
    std::lock_guard lock(mu);
    runs.push_back(std::move(run));
    ran.notify_all();
    return grpc::Status::OK;
  }));
  s.start();
  auto wait_runs = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return ran.wait_for(lock, std::chrono::seconds(30), [&] { return runs.size() >= n; });
  };
  auto cut =
      s.call(std::string(kClearTenant), "", GRPC_COMPRESS_NONE, std::chrono::milliseconds(300));
  EXPECT_EQ(cut.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(wait_runs(1));
  EXPECT_LT(runs[0].took, std::chrono::seconds(5));
  EXPECT_NE(runs[0].outcome.find("canceling statement"), std::string::npos) << runs[0].outcome;
  auto next = s.call(std::string(kClearTenant), "");
  EXPECT_TRUE(next.status.ok()) << next.status.error_message();
  ASSERT_TRUE(wait_runs(2));
  EXPECT_EQ(runs[1].outcome, "again");
}

// One client connection with a queue of its own, for calls whose messages
// the test reads one by one.
class StreamingClient {
 public:
  StreamingClient(const std::string& address, int index) {
    grpc::ChannelArguments args;
    // A channel of its own: gRPC would otherwise share one connection.
    args.SetInt("tavro.test.connection", index);
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }
  ~StreamingClient() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // Sends one request and reads every message until the status; after
  // `cancel_after` messages the client cancels the call instead.
  struct Result {
    grpc::Status status;
    std::vector<std::string> messages;
  };
  Result stream(const std::string& path, const std::string& request,
                std::size_t cancel_after = SIZE_MAX) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // Eight connections opened at once on a loaded machine: a refused first
    // attempt is retried within the deadline.
    ctx.set_wait_for_ready(true);
    Result result;
    auto call = stub_->PrepareCall(&ctx, path, &queue_);
    call->StartCall(this);
    if (!next()) return result;
    grpc::Slice slice(request);
    grpc::ByteBuffer in(&slice, 1);
    call->Write(in, this);
    if (!next()) return result;
    call->WritesDone(this);
    if (!next()) return result;
    for (;;) {
      if (result.messages.size() == cancel_after) ctx.TryCancel();
      grpc::ByteBuffer out;
      call->Read(&out, this);
      if (!next()) break;
      std::vector<grpc::Slice> slices;
      (void)out.Dump(&slices);
      std::string bytes;
      for (auto& piece : slices)
        bytes.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
      result.messages.push_back(std::move(bytes));
    }
    call->Finish(&result.status, this);
    (void)next();
    return result;
  }

  grpc::Status unary(const std::string& path, const std::string& request, std::string& reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // Eight connections opened at once on a loaded machine: a refused first
    // attempt is retried within the deadline.
    ctx.set_wait_for_ready(true);
    grpc::Slice slice(request);
    grpc::ByteBuffer in(&slice, 1), out;
    auto call = stub_->PrepareUnaryCall(&ctx, path, in, &queue_);
    call->StartCall();
    grpc::Status status;
    call->Finish(&out, &status, this);
    (void)next();
    std::vector<grpc::Slice> slices;
    (void)out.Dump(&slices);
    reply.clear();
    for (auto& piece : slices)
      reply.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
    return status;
  }

 private:
  bool next() {
    void* tag = nullptr;
    bool ok = false;
    return queue_.Next(&tag, &ok) && ok;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::CompletionQueue queue_;
};

// Calls on eight connections at once, handled on the pool and on the queue
// threads: each gets its own reply, each stream every message once and in
// order, a stream its client cancels stops its handler, and every call
// leaves the gate.
TEST(ServiceRouter, ConcurrentConnectionsKeepEachCallsMessages) {
  constexpr std::string_view kDescribe = "/tavro.v1.catalog.CatalogService/DescribeModel";
  constexpr std::string_view kWaitJob = "/tavro.v1.job.JobService/WaitJob";
  constexpr int kConnections = 8;
  constexpr int kMessages = 300;
  for (Blocking blocking : {Blocking::Yes, Blocking::No}) {
    SCOPED_TRACE(blocking == Blocking::Yes ? "on the pool" : "on the queue thread");
    auto gate = CallGate::create(config::LimitsConfig{}, *ServerMetrics::create());
    RouterServer s(kAllTiers, gate);
    ASSERT_TRUE(s.router.set_handler(
        kDescribe,
        [](auto&, const google::protobuf::Message& request, google::protobuf::Message& reply) {
          const auto& r = static_cast<const v1::catalog::DescribeModelRequest&>(request);
          static_cast<v1::catalog::DescribeModelResponse&>(reply).set_name("name of " +
                                                                           r.model_id());
          return grpc::Status::OK;
        },
        blocking));
    std::atomic<int> stopped_streams{0};
    ASSERT_TRUE(s.router.set_stream_handler(
        kWaitJob,
        [&](StreamCall& call, const google::protobuf::Message& request, const StreamSend& send) {
          const auto& job = static_cast<const v1::job::JobHandle&>(request);
          // A stream the client cancels runs until its sends are refused.
          const bool endless = job.job_id().starts_with("cancelled");
          for (int i = 0; endless || i < kMessages; ++i) {
            v1::job::WaitJobResponse m;
            m.mutable_progress()->set_phase(job.job_id() + "/" + std::to_string(i));
            if (!send(m)) {
              // A refused send may come before the cancel reaches the stop
              // token; the token must follow.
              std::mutex mu;
              std::condition_variable_any cv;
              std::unique_lock lock(mu);
              (void)cv.wait_for(lock, call.stop, std::chrono::seconds(5), [] { return false; });
              if (call.stop.stop_requested()) stopped_streams.fetch_add(1);
              return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
            }
          }
          return grpc::Status::OK;
        }));
    s.start();

    std::vector<std::string> failures(kConnections);
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c)
      clients.emplace_back([&, c] {
        StreamingClient client(s.address, c);
        auto fail = [&](const std::string& what) {
          if (failures[c].empty()) failures[c] = what;
        };
        for (int round = 0; round < 4; ++round) {
          for (int i = 0; i < 25; ++i) {
            v1::catalog::DescribeModelRequest request;
            request.set_model_id(fmt::format("m{}-{}-{}", c, round, i));
            std::string bytes;
            auto status = client.unary(std::string(kDescribe), request.SerializeAsString(), bytes);
            v1::catalog::DescribeModelResponse reply;
            if (!status.ok() || !reply.ParseFromString(bytes) ||
                reply.name() != "name of " + request.model_id())
              fail(fmt::format("{}: {} {}", request.model_id(), status.error_message(),
                               reply.name()));
          }
          v1::job::JobHandle job;
          job.set_job_id(fmt::format("j{}-{}", c, round));
          auto streamed = client.stream(std::string(kWaitJob), job.SerializeAsString());
          if (!streamed.status.ok()) fail(job.job_id() + ": " + streamed.status.error_message());
          if (streamed.messages.size() != kMessages)
            fail(fmt::format("{}: {} messages", job.job_id(), streamed.messages.size()));
          for (std::size_t i = 0; i < streamed.messages.size(); ++i) {
            v1::job::WaitJobResponse m;
            if (!m.ParseFromString(streamed.messages[i]) ||
                m.progress().phase() != fmt::format("{}/{}", job.job_id(), i)) {
              fail(fmt::format("{}: message {} is {}", job.job_id(), i, m.progress().phase()));
              break;
            }
          }
        }
        v1::job::JobHandle job;
        job.set_job_id(fmt::format("cancelled{}", c));
        auto cut = client.stream(std::string(kWaitJob), job.SerializeAsString(), 3);
        if (cut.status.error_code() != grpc::StatusCode::CANCELLED)
          fail("a cancelled stream ended " + cut.status.error_message());
      });
    for (auto& t : clients) t.join();
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failures[c], "") << "connection " << c;
    for (int i = 0; i < 500 && (gate->calls_inside() > 0 || stopped_streams.load() < kConnections);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stopped_streams.load(), kConnections);
    EXPECT_EQ(gate->calls_inside(), 0u);
  }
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
