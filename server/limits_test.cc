#include "server/limits.h"

#include <gtest/gtest.h>

namespace tavro::server {
namespace {

std::shared_ptr<ServerMetrics> metrics() {
  return *ServerMetrics::create();
}

TEST(RequestLimits, RouteClassesByExactPath) {
  EXPECT_EQ(route_class("/tavro.v1.job.JobService/WaitJob"), RouteClass::JobWait);
  EXPECT_EQ(route_class("/tavro.v1.job.JobService/WaitJobs"), RouteClass::Ordinary);
  EXPECT_EQ(route_class("/tavro.v1.trigger.TriggerService/Subscribe?x=1"),
            RouteClass::Subscription);
  EXPECT_EQ(route_class("/tavro.v1.gang.GangService/RunRank"), RouteClass::GangRank);
  EXPECT_EQ(route_class("/arrow.flight.protocol.FlightService/DoGet"), RouteClass::Ordinary);
}

TEST(RequestLimits, BudgetsRefuseAtOnceAndComeBackWhenPermitsGo) {
  config::LimitsConfig cfg;
  cfg.max_in_flight = 2;
  cfg.max_in_flight_per_connection = 1;
  RequestLimits limits(cfg, metrics());
  const std::string path = "/arrow.flight.protocol.FlightService/DoGet";
  auto a = limits.admit(path, "ipv4:127.0.0.1:1000");
  EXPECT_FALSE(a.refused);
  auto same_conn = limits.admit(path, "ipv4:127.0.0.1:1000");
  ASSERT_TRUE(same_conn.refused);
  EXPECT_EQ(*same_conn.refused, RefusedBound::InFlightPerConnection);
  EXPECT_EQ(same_conn.message,
            "per-connection in-flight request limit reached "
            "(server.limits.max_in_flight_per_connection)");
  auto b = limits.admit(path, "ipv4:127.0.0.1:1001");
  EXPECT_FALSE(b.refused);
  auto c = limits.admit(path, "ipv4:127.0.0.1:1002");
  ASSERT_TRUE(c.refused);
  EXPECT_EQ(*c.refused, RefusedBound::InFlight);
  EXPECT_EQ(c.message, "server-wide in-flight request limit reached (server.limits.max_in_flight)");
  // Long-lived streams never take a permit.
  EXPECT_FALSE(limits.admit("/tavro.v1.job.JobService/WaitJob", "ipv4:127.0.0.1:1002").refused);
  // A refused call held nothing: ending a and b frees both budgets.
  a = {};
  b = {};
  auto d = limits.admit(path, "ipv4:127.0.0.1:1000");
  auto e = limits.admit(path, "ipv4:127.0.0.1:1003");
  EXPECT_FALSE(d.refused);
  EXPECT_FALSE(e.refused);
}

TEST(RequestLimits, IdleConnectionsLeaveTheMap) {
  config::LimitsConfig cfg;
  cfg.max_in_flight = 0;
  cfg.max_in_flight_per_connection = 4;
  RequestLimits limits(cfg, metrics());
  for (int port = 0; port < 100; ++port) {
    auto a = limits.admit("/x/y", fmt::format("ipv4:10.0.0.1:{}", port));
    EXPECT_FALSE(a.refused);
  }
  // Each new address swept the idle ones before it.
  EXPECT_LE(limits.tracked_connections(), 2u);
  auto held = limits.admit("/x/y", "ipv4:10.0.0.2:1");
  auto next = limits.admit("/x/y", "ipv4:10.0.0.2:2");
  EXPECT_EQ(limits.tracked_connections(), 2u);  // the busy one stays
}

TEST(RequestLimits, ZeroMeansUnbounded) {
  config::LimitsConfig cfg;
  cfg.max_in_flight = 0;
  cfg.max_in_flight_per_connection = 0;
  RequestLimits limits(cfg, metrics());
  std::vector<RequestLimits::Admission> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(limits.admit("/x/y", "ipv4:127.0.0.1:5"));
    EXPECT_FALSE(held.back().refused);
  }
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
