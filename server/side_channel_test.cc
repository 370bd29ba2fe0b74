#include "server/side_channel.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "server/testing/server_process.h"

namespace tavro::server {
namespace {

class FakeProbe final : public HealthProbe {
 public:
  HealthSnapshot snap;
  HealthSnapshot snapshot() override { return snap; }
};

class FakeCheck final : public ReadinessCheck {
 public:
  std::optional<std::string> answer;
  std::optional<std::string> check() override { return answer; }
};

struct Fixture {
  std::shared_ptr<FakeCheck> check = std::make_shared<FakeCheck>();
  std::shared_ptr<Readiness> readiness = std::make_shared<Readiness>(check);
  std::shared_ptr<ServerMetrics> metrics = *ServerMetrics::create();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  HealthRouter router{readiness, metrics, probe};
};

TEST(HealthRouter, Healthz) {
  struct Case {
    bool keeper;
    std::string loop;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {true, "none", 200,
       R"({"status":"ok","version":"0.54.0","lease_keeper":true,"claim_loop":"none"})"},
      {true, "stopped", 200,
       R"({"status":"ok","version":"0.54.0","lease_keeper":true,"claim_loop":"stopped"})"},
      {true, "failed", 503, R"({"status":"unhealthy","lease_keeper":true,"claim_loop":"failed"})"},
      {false, "running", 503,
       R"({"status":"unhealthy","lease_keeper":false,"claim_loop":"running"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.probe->snap = {c.loop, c.keeper};
    auto r = f.router.route("GET", "/healthz");
    EXPECT_EQ(r.status, c.status) << c.loop;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, "application/json");
  }
}

TEST(HealthRouter, ReadyzFollowsDrainingPreloadAndTheGate) {
  Fixture f;
  EXPECT_EQ(f.router.route("GET", "/readyz").body, R"({"status":"ready"})");
  f.check->answer = "Backend error: catalog down";
  auto r = f.router.route("GET", "/readyz");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"status":"not_ready","detail":"Backend error: catalog down"})");
  f.check->answer.reset();
  f.readiness->begin_preload(3);
  f.readiness->note_preloaded();
  f.readiness->note_preloaded();
  EXPECT_EQ(f.router.route("GET", "/readyz").body,
            R"({"status":"not_ready","detail":"preloading 2/3"})");
  f.readiness->mark_draining();  // draining wins over preloading
  EXPECT_EQ(f.router.route("GET", "/readyz").body, R"({"status":"not_ready","detail":"draining"})");
}

TEST(HealthRouter, MethodsAndUnknownPaths) {
  Fixture f;
  auto post = f.router.route("POST", "/healthz");
  EXPECT_EQ(post.status, 405u);
  ASSERT_EQ(post.headers.size(), 1u);
  EXPECT_EQ(post.headers[0].second, "GET, HEAD");
  EXPECT_EQ(f.router.route("HEAD", "/readyz").status, 200u);
  for (const char* path : {"/", "/healthz/", "/status", "/metricsx"}) {
    auto r = f.router.route("GET", path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.body, R"({"error":"Not found","code":"not_found"})");
  }
  auto m = f.router.route("GET", "/metrics?x=1");
  EXPECT_EQ(m.status, 200u);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4");
}

TEST(BoundedCheck, AHungCheckAnswersWithinTheBoundAndIsNotStartedTwice) {
  std::atomic<int> started{0};
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  BoundedCheck check(
      [&started, gate]() -> std::optional<std::string> {
        started.fetch_add(1);
        gate.wait();
        return std::nullopt;
      },
      std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = check.check();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "catalog did not answer within 200ms");
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(started.load(), 1);
  release->set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(check.check(), std::nullopt);  // a new check once the old one ended
  EXPECT_EQ(started.load(), 2);
}

TEST(SideChannelListener, ServesAndReportsAListenerThatDies) {
  auto side = SideChannel::bind("127.0.0.1:0");
  ASSERT_TRUE(side.has_value());
  Fixture f;
  auto router = std::make_shared<HealthRouter>(f.readiness, f.metrics, f.probe);
  f.probe->snap = {"none", true};
  std::promise<std::string> failed;
  auto failure = failed.get_future();
  (*side)->start(router, [&](std::string e) { failed.set_value(e); });
  std::string base = "http://" + (*side)->local_address();
  EXPECT_EQ(testing::http(base + "/healthz").status, 200);
  auto head = testing::http(base + "/readyz", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The listening socket breaks underneath the server.
  ::shutdown((*side)->listener_fd(), SHUT_RDWR);
  ASSERT_EQ(failure.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(failure.get().empty());
  (*side)->stop();
}

TEST(SideChannelListener, AnAddressInUseIsAnIoError) {
  auto first = SideChannel::bind("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  auto second = SideChannel::bind((*first)->local_address());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().display().starts_with("io: ")) << second.error().display();
}

}  // namespace
}  // namespace tavro::server
