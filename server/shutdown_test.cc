#include "server/shutdown.h"

#include <csignal>

#include <gtest/gtest.h>

#include "server/service_tiers.h"

namespace tavro::server {
namespace {

TEST(ConcludeRelease, VerdictByReport) {
  using catalog::HoldRelease;
  using catalog::ReleaseReport;
  using catalog::ReleaseSweep;
  struct Case {
    ReleaseReport report;
    RunOutcome outcome;
  };
  const Case cases[] = {
      {{HoldRelease{0, 0, 0, 0}, ReleaseSweep{0, 0}}, RunOutcome::Released},
      {{HoldRelease{2, 1, 0, 3}, ReleaseSweep{4, 1}}, RunOutcome::Released},
      {{HoldRelease{1, 1, 1, 3}, ReleaseSweep{0, 0}}, RunOutcome::ReleaseUnconfirmed},
      {{HoldRelease{1, 0, 0, 3}, ReleaseSweep{0, 0}}, RunOutcome::ReleaseUnconfirmed},
      {{std::nullopt, ReleaseSweep{0, 0}}, RunOutcome::ReleaseUnconfirmed},
      {{HoldRelease{0, 0, 0, 0}, ReleaseSweep{0, std::nullopt}}, RunOutcome::ReleaseUnconfirmed},
      {{HoldRelease{0, 0, 0, 0}, ReleaseSweep{std::nullopt, 0}}, RunOutcome::ReleaseUnconfirmed},
  };
  for (const auto& c : cases) EXPECT_EQ(conclude_release(c.report), c.outcome);
}

TEST(ConcludeRelease, AWorkerReleaseIsConfirmedOnlyWhenItsLoopStopWasSeen) {
  worker::WorkerReleaseReport r;
  r.holds = catalog::HoldRelease{1, 0, 0, 1};
  r.sweep_two = catalog::ReleaseSweep{0, 0};
  r.stop_witnessed = true;
  r.loop_state = worker::LoopState::Stopped;
  EXPECT_EQ(conclude_release(r), RunOutcome::Released);
  r.stop_witnessed = false;
  EXPECT_EQ(conclude_release(r), RunOutcome::ReleaseUnconfirmed);
  r.stop_witnessed = true;
  r.holds.reset();
  EXPECT_EQ(conclude_release(r), RunOutcome::ReleaseUnconfirmed);
}

TEST(SignalTaskTest, SigtermDrainsThenASecondSigtermReleases) {
  auto state = std::make_shared<ShutdownState>();
  SignalTask task(state);
  ::raise(SIGTERM);
  state->wait_for_request();
  EXPECT_TRUE(state->drain());
  EXPECT_FALSE(state->release());
  ::raise(SIGTERM);
  state->wait_for_end();
  EXPECT_TRUE(state->release());
  // After RELEASE further signals are caught and ignored, not fatal.
  ::raise(SIGTERM);
  ::raise(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(SignalTaskTest, SigintReleasesWithoutDrain) {
  auto state = std::make_shared<ShutdownState>();
  SignalTask task(state);
  ::raise(SIGINT);
  state->wait_for_end();
  EXPECT_TRUE(state->release());
  EXPECT_FALSE(state->drain());
}

TEST(ShutdownStateTest, AFailureRequestsDrainAndKeepsTheFirstError) {
  ShutdownState s;
  s.fail("io: first");
  s.fail("io: second");
  EXPECT_TRUE(s.drain());
  EXPECT_EQ(s.failure(), "io: first");
}

TEST(ServiceTiers, Resolution) {
  using T = ServiceTier;
  EXPECT_EQ(*resolve_service_tiers(std::nullopt), (ServiceSet{T::Core, T::Event, T::Eval}));
  EXPECT_EQ(*resolve_service_tiers(std::vector<std::string>{}), (ServiceSet{T::Core}));
  EXPECT_EQ(*resolve_service_tiers(std::vector<std::string>{"eval", "eval"}),
            (ServiceSet{T::Core, T::Eval}));
  auto bad = resolve_service_tiers(std::vector<std::string>{"Core"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown service tier 'Core'; expected one of: core, event, eval");
  EXPECT_EQ(service_tier_names(*resolve_service_tiers(std::nullopt)),
            (std::vector<std::string>{"core", "eval", "event"}));
}

}  // namespace
}  // namespace tavro::server
