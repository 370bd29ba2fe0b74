#include "server/call_gate.h"

#include <gtest/gtest.h>

namespace tavro::server {
namespace {

std::shared_ptr<ServerMetrics> metrics() {
  return *ServerMetrics::create();
}

TEST(CallGate, RouteClassesByExactPath) {
  EXPECT_EQ(route_class("/tavro.v1.job.JobService/WaitJob"), RouteClass::JobWait);
  EXPECT_EQ(route_class("/tavro.v1.job.JobService/WaitJobs"), RouteClass::Ordinary);
  EXPECT_EQ(route_class("/tavro.v1.trigger.TriggerService/Subscribe?x=1"),
            RouteClass::Subscription);
  EXPECT_EQ(route_class("/tavro.v1.gang.GangService/RunRank"), RouteClass::GangRank);
  EXPECT_EQ(route_class("/arrow.flight.protocol.FlightService/DoGet"), RouteClass::Ordinary);
}

std::string message_of(const std::shared_ptr<GateCall>& call) {
  return call->refusal() ? call->refusal()->error_message() : "";
}

TEST(CallGate, BudgetsRefuseAtOnceAndComeBackWhenPermitsGo) {
  config::LimitsConfig cfg;
  cfg.max_in_flight = 2;
  cfg.max_in_flight_per_connection = 1;
  auto m = metrics();
  auto gate = CallGate::create(cfg, m);
  const std::string path = "/arrow.flight.protocol.FlightService/DoGet";
  auto a = gate->enter(nullptr, path, "ipv4:127.0.0.1:1000");
  EXPECT_FALSE(a->refusal());
  auto same_conn = gate->enter(nullptr, path, "ipv4:127.0.0.1:1000");
  ASSERT_TRUE(same_conn->refusal());
  EXPECT_EQ(same_conn->refusal()->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(message_of(same_conn),
            "per-connection in-flight request limit reached "
            "(server.limits.max_in_flight_per_connection)");
  auto b = gate->enter(nullptr, path, "ipv4:127.0.0.1:1001");
  EXPECT_FALSE(b->refusal());
  auto c = gate->enter(nullptr, path, "ipv4:127.0.0.1:1002");
  EXPECT_EQ(message_of(c),
            "server-wide in-flight request limit reached (server.limits.max_in_flight)");
  // Long-lived streams never take an in-flight permit.
  EXPECT_FALSE(
      gate->enter(nullptr, "/tavro.v1.job.JobService/WaitJob", "ipv4:127.0.0.1:1002")->refusal());
  // A refused call held nothing; a finished call gives its permits back
  // before its status goes out, while the call itself is still alive.
  (void)a->finish(grpc::Status::OK);
  b.reset();
  auto d = gate->enter(nullptr, path, "ipv4:127.0.0.1:1000");
  auto e = gate->enter(nullptr, path, "ipv4:127.0.0.1:1003");
  EXPECT_FALSE(d->refusal());
  EXPECT_FALSE(e->refusal());
  auto text = m->encode();
  EXPECT_NE(text.find("tavro_grpc_refused_total{reason=\"in_flight\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tavro_grpc_refused_total{reason=\"in_flight_per_connection\"} 1\n"),
            std::string::npos)
      << text;
}

// The stream budgets: each long-lived stream class against its own key, one
// at a time; 0 switches a budget off and RunRank has none.
TEST(CallGate, StreamBudgetsPerClass) {
  struct Case {
    std::size_t job_waits;
    std::size_t subscriptions;
    const char* path;
    const char* second;  // the second concurrent stream's refusal, or ""
  };
  const Case cases[] = {
      {1, 1, "/tavro.v1.job.JobService/WaitJob",
       "concurrent stream budget exhausted (server.limits.max_job_waits)"},
      {1, 1, "/tavro.v1.trigger.TriggerService/Subscribe",
       "concurrent stream budget exhausted (server.limits.max_subscriptions)"},
      {0, 0, "/tavro.v1.job.JobService/WaitJob", ""},
      {0, 0, "/tavro.v1.trigger.TriggerService/Subscribe", ""},
      {1, 1, "/tavro.v1.gang.GangService/RunRank", ""},
  };
  for (const auto& c : cases) {
    config::LimitsConfig cfg;
    cfg.max_in_flight = 1;
    cfg.max_job_waits = c.job_waits;
    cfg.max_subscriptions = c.subscriptions;
    auto gate = CallGate::create(cfg, metrics());
    auto first = gate->enter(nullptr, c.path, "ipv4:127.0.0.1:1");
    auto second = gate->enter(nullptr, c.path, "ipv4:127.0.0.1:1");
    EXPECT_FALSE(first->refusal()) << c.path;
    EXPECT_EQ(message_of(second), c.second) << c.path;
    // The ordinary budget is untouched by streams.
    EXPECT_FALSE(gate->enter(nullptr, "/x/y", "ipv4:127.0.0.1:1")->refusal()) << c.path;
    first.reset();
    EXPECT_FALSE(gate->enter(nullptr, c.path, "ipv4:127.0.0.1:1")->refusal()) << c.path;
  }
}

TEST(CallGate, IdleConnectionsLeaveTheMap) {
  config::LimitsConfig cfg;
  cfg.max_in_flight = 0;
  cfg.max_in_flight_per_connection = 4;
  auto gate = CallGate::create(cfg, metrics());
  for (int port = 0; port < 100; ++port)
    EXPECT_FALSE(gate->enter(nullptr, "/x/y", fmt::format("ipv4:10.0.0.1:{}", port))->refusal());
  // Each new address swept the idle ones before it.
  EXPECT_LE(gate->tracked_connections(), 2u);
  auto held = gate->enter(nullptr, "/x/y", "ipv4:10.0.0.2:1");
  auto next = gate->enter(nullptr, "/x/y", "ipv4:10.0.0.2:2");
  EXPECT_EQ(gate->tracked_connections(), 2u);  // the busy one stays
}

TEST(CallGate, ZeroMeansUnbounded) {
  config::LimitsConfig cfg;
  cfg.max_in_flight = 0;
  cfg.max_in_flight_per_connection = 0;
  auto gate = CallGate::create(cfg, metrics());
  std::vector<std::shared_ptr<GateCall>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(gate->enter(nullptr, "/x/y", "ipv4:127.0.0.1:5"));
    EXPECT_FALSE(held.back()->refusal());
  }
}

// The search latency is observed once, when the call's status goes out.
TEST(CallGate, SearchLatencyIsObservedAtTheEnd) {
  auto m = metrics();
  auto gate = CallGate::create(config::LimitsConfig{}, m);
  auto call = gate->enter(nullptr, "/tavro.v1.embedding.EmbeddingService/Search", "ipv4:1.2.3.4:5");
  auto other =
      gate->enter(nullptr, "/tavro.v1.embedding.EmbeddingService/Searches", "ipv4:1.2.3.4:5");
  EXPECT_EQ(m->search_latency().cumulative().back(), 0u);
  (void)call->finish(grpc::Status(grpc::StatusCode::INTERNAL, "x"));
  (void)call->finish(grpc::Status::OK);
  (void)other->finish(grpc::Status::OK);
  EXPECT_EQ(m->search_latency().cumulative().back(), 1u);
}

TEST(DeadlineTimer, RunsDueEntriesAndNeverACancelledOne) {
  DeadlineTimer timer;
  std::atomic<int> ran{0};
  auto now = std::chrono::steady_clock::now();
  timer.schedule(now + std::chrono::milliseconds(20), [&] { ran.fetch_add(1); });
  auto cancelled = timer.schedule(now + std::chrono::milliseconds(40), [&] { ran.fetch_add(100); });
  timer.cancel(cancelled);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(ran.load(), 1);
}

TEST(ServerMetricsTest, RpcLabelOnlyForKnownMethods) {
  auto m = metrics();
  count_request(*m, "/tavro.v1.peer.PeerService/SegmentSearch");
  for (int i = 0; i < 50; ++i)
    count_request(*m, fmt::format("/tavro.v1.peer.PeerService/random{}", i));
  count_request(*m, "/tavro.v1.gang.GangService/RunRank");
  count_request(*m, "/tavro.v1.gang.GangService/../../etc");
  count_request(*m, "/arrow.flight.protocol.FlightService/DoGet");
  count_request(*m, "/tavro.v1.eval.EvalService/Run");
  auto text = m->encode();
  EXPECT_NE(text.find("tavro_peer_requests_total{rpc=\"SegmentSearch\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tavro_peer_requests_total{rpc=\"unknown\"} 50\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tavro_gang_requests_total{rpc=\"unknown\"} 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("random"), std::string::npos) << text;
  EXPECT_NE(text.find("tavro_flight_queries_total 1\n"), std::string::npos);
  EXPECT_NE(text.find("tavro_grpc_requests_total 54\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tavro_eval_invocations_total 1\n"), std::string::npos);
}

}  // namespace
}  // namespace tavro::server
