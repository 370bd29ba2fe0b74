// The worker's shared control state: the stop signal's writes and waits,
// the job slot's transitions (claims, dispatch, gang reservations), the one
// loop per session guard, the published queue counts, the claim settings'
// refusals, the instance label and the advertised devices.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/fine_tune/claim_bookkeeping.h"
#include "ai/fine_tune/claim_settings.h"
#include "ai/fine_tune/embedded_worker.h"
#include "ai/fine_tune/worker_control.h"
#include "ai/fine_tune/worker_registration.h"
#include "tests/support/assert_ok.h"

namespace tavro::worker {
namespace {

using namespace std::chrono_literals;
using State = ClaimLoopState;

std::shared_ptr<WorkerControl> control(std::string id = "inst-1") {
  return std::make_shared<WorkerControl>(catalog::InstanceRegistry::make(
      std::move(id), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

TEST(StopSignalTest, WritesAdvanceTheVersionAndWakeAWaiterAtOnce) {
  StopSignal s;
  EXPECT_TRUE(s.trigger());
  EXPECT_FALSE(s.trigger());
  s.escalate_to_release();
  EXPECT_EQ(s.value(), StopSignal::kRelease);
  // trigger on a released signal changes nothing.
  const auto v = s.version();
  EXPECT_FALSE(s.trigger());
  EXPECT_EQ(s.value(), StopSignal::kRelease);
  EXPECT_EQ(s.version(), v);
  s.set();  // always advances
  EXPECT_EQ(s.version(), v + 1);
  s.clear();
  EXPECT_FALSE(s.is_set());

  // A waiter on a long wait is woken by the set, not by its timeout.
  const auto start = std::chrono::steady_clock::now();
  std::jthread setter([&] {
    std::this_thread::sleep_for(50ms);
    s.set();
  });
  EXPECT_TRUE(s.wait_set(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ClaimSlotTest, ClaimsDispatchAndGangReservationsFollowTheSlot) {
  auto c = control();
  {
    auto guard = enter_claiming(c);
    ASSERT_TRUE(guard);
    EXPECT_EQ(c->current(), State{State::Claiming{}});
    EXPECT_FALSE(enter_claiming(c));  // the slot is taken
    EXPECT_TRUE(mark_dispatched(*c, 0));
    EXPECT_EQ(c->current(), State{State::Running{}});
  }
  EXPECT_EQ(c->current(), State{State::Idle{}});

  // A RELEASE between claim and dispatch keeps the job from running.
  {
    auto guard = enter_claiming(c);
    ASSERT_TRUE(guard);
    c->release_epoch.fetch_add(1);
    EXPECT_FALSE(mark_dispatched(*c, 0));
    EXPECT_EQ(c->current(), State{State::Claiming{}});
  }
  // No claim once DRAIN has begun, though the slot is idle.
  c->host_stop.trigger();
  EXPECT_FALSE(enter_claiming(c));
  c->host_stop.clear();

  auto r1 = reserve_gang_rank(c, "j", 1);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<GangRankGuard>>(r1));
  auto r2 = reserve_gang_rank(c, "j", 2);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<GangRankGuard>>(r2));
  struct Refused {
    std::string job;
    std::uint32_t attempt;
  };
  for (const Refused& r : {Refused{"j", 1}, Refused{"j", 2}, Refused{"k", 9}}) {
    auto got = reserve_gang_rank(c, r.job, r.attempt);
    ASSERT_TRUE(std::holds_alternative<State>(got)) << r.job << r.attempt;
    EXPECT_EQ(std::get<State>(got), (State{State::GangRank{"j", 2}}));
  }
  EXPECT_FALSE(enter_claiming(c));
  // The superseded attempt's guard leaves the newer reservation alone.
  r1 = ClaimLoopState{};
  EXPECT_EQ(c->current(), (State{State::GangRank{"j", 2}}));
  {
    // A claim guard dropped while the host is lent leaves the loan.
    ClaimGuard stray(c);
  }
  EXPECT_EQ(c->current(), (State{State::GangRank{"j", 2}}));
  r2 = ClaimLoopState{};
  EXPECT_EQ(c->current(), State{State::Idle{}});
}

TEST(LoopIdTest, OneLoopPerSessionAndOnlyItsOwnIdFreesTheSlot) {
  auto c = control("inst-42");
  auto first = reserve_loop_id(*c);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1u);
  auto second = reserve_loop_id(*c);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().display().find(
                "a claim loop is already spawned on session instance inst-42; only one claim loop "
                "per session may run at once"),
            std::string::npos)
      << second.error().display();
  EXPECT_EQ(second.error().kind(), TavroError::Kind::FineTune);
  EXPECT_EQ(release_loop_id(*c, 7), 1u);  // not the active one: unchanged
  EXPECT_EQ(c->active_loop_id.load(), 1u);
  EXPECT_EQ(release_loop_id(*c, 1), 1u);
  auto third = reserve_loop_id(*c);
  ASSERT_OK(third);
  EXPECT_EQ(*third, 3u);

  // A loop spawned before a RELEASE stays retired after its successor
  // cleared the host's stop.
  ClaimLoopShared shared(c, c->release_epoch.load());
  EXPECT_TRUE(loop_should_continue(shared));
  c->host_stop.escalate_to_release();
  c->release_epoch.fetch_add(1);
  c->host_stop.clear();
  EXPECT_FALSE(loop_should_continue(shared));
}

TEST(QueueCountsTest, KindsOnceListedStayListedAtZero) {
  ClaimLoopShared shared(control(), 0);
  shared.publish({{"lexical_index", "queued", 3},
                  {"asof_join", "running", 1},
                  {"asof_join", "queued", 2},
                  {"infer", "completed", 9}});
  auto s = shared.snapshot();
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(s.queued, (Counts{{"asof_join", 2}, {"lexical_index", 3}}));
  EXPECT_EQ(s.running, (Counts{{"asof_join", 1}}));
  shared.publish({{"lexical_index", "running", 1}});
  s = shared.snapshot();
  EXPECT_EQ(s.queued, (Counts{{"asof_join", 0}, {"lexical_index", 0}}));
  EXPECT_EQ(s.running, (Counts{{"asof_join", 0}, {"lexical_index", 1}}));
  EXPECT_EQ(shared.samples_published.load(), 2u);
}

TEST(ClaimSettingsTest, KindsAreTheCompiledOnesOrRefusedByName) {
  auto config = config::TavroConfig::defaults({});
  auto all = ClaimLoopSettings::from_config(config, "w");
  ASSERT_OK(all);
  EXPECT_EQ(all->kinds_text(),
            "fine_tune,graph_fine_tune,context_predictor,neighbor_graph,propagate,graph_structure,"
            "asof_join,lexical_index,embedding,infer");

  config.worker.kinds = std::vector<std::string>{"fine_tune", "Fine_tune"};
  auto refused = ClaimLoopSettings::from_config(config, "w");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::Config);
  EXPECT_NE(refused.error().display().find(
                "[worker] kinds names unknown job kind 'Fine_tune' -- compiled kinds are: "
                "fine_tune, graph_fine_tune, context_predictor, neighbor_graph, propagate, "
                "graph_structure, asof_join, lexical_index, embedding, infer"),
            std::string::npos)
      << refused.error().display();

  config.worker.kinds = std::vector<std::string>{};
  auto none = ClaimLoopSettings::from_config(config, "w");
  ASSERT_OK(none);
  EXPECT_TRUE(none->kinds.empty());

  config.worker.kinds.reset();
  config.worker.idle_poll_secs = 0;
  EXPECT_FALSE(ClaimLoopSettings::from_config(config, "w"));
}

TEST(WorkerIdentityTest, LabelsAreTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    std::string raw;
    std::optional<std::string> label;
  };
  for (const Case& c : std::vector<Case>{{"  gpu-box-1\n", "gpu-box-1"},
                                         {"   ", std::nullopt},
                                         {"\u3000a b\u2003", "a b"},
                                         {"\xff", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(trimmed_label(c.raw), c.label) << c.raw;
}

TEST(WorkerIdentityTest, DevicesAreTheLocalRanksOfTheConfiguredList) {
  auto config = config::TavroConfig::defaults({});
  config.worker.local_ranks = 2;
  config.gpu.devices = {3, 5, 7};
  auto devices = worker_devices(config, DeviceKind::Cuda);
  EXPECT_EQ(catalog::encode_devices(devices),
            R"([{"kind":"cuda","ordinal":3},{"kind":"cuda","ordinal":5}])");
  config.worker.local_ranks = 1;
  config.gpu.devices.reset();
  config.gpu.device = -1;
  EXPECT_EQ(catalog::encode_devices(worker_devices(config, DeviceKind::Cpu)),
            R"([{"kind":"cpu","ordinal":0}])");
}

TEST(ClaimBookkeepingTest, WhatAFailedAttemptRecords) {
  // A FineTune error keeps its bare message; every other kind its display.
  EXPECT_EQ(recorded_error_text(TavroError::FineTune{"no base model"}), "no base model");
  EXPECT_EQ(recorded_error_text(TavroError::config("bad")), "Configuration error: bad");
  // After a lost lease the failure belongs to the reclaim pass.
  EXPECT_FALSE(recordable_training_failure(true, TavroError::FineTune{"boom"}));
  EXPECT_FALSE(recordable_training_failure(
      false, TavroError::FineTune{"step 3: training cancelled: lease lost"}));
  auto kept = recordable_training_failure(false, TavroError::FineTune{"boom"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->display(), TavroError(TavroError::FineTune{"boom"}).display());

  for (const char* kind : {"infer", "propagate", "asof_join", "embedding", "lexical_index",
                           "neighbor_graph", "graph_structure"})
    EXPECT_TRUE(is_compute_job_kind(kind)) << kind;
  for (const char* kind : {"fine_tune", "graph_fine_tune", "context_predictor", "Infer", ""})
    EXPECT_FALSE(is_compute_job_kind(kind)) << kind;
  EXPECT_EQ(claim_holder_text(ClaimHolder::LoopClaimer), "loop_claimer");
  EXPECT_EQ(claim_holder_text(ClaimHolder::Coordinator), "coordinator");
}

TEST(ClaimBookkeepingTest, GangOutcomeTexts) {
  using G = GangOutcome;
  const std::pair<G, std::string> cases[] = {
      {{G::ClaimMoved{}}, "the claim moved before assembly (no write)"},
      {{G::CannotCoordinate{"no peer listener"}}, "this host cannot coordinate: no peer listener"},
      {{G::AssemblyReadFault{"io"}}, "a catalog read faulted during assembly: io"},
      {{G::ShortListed{3, 1}}, "short listing: 1 fresh member(s) where 3 are needed"},
      {{G::RankUnresolvable{"inst-1", 1}}, "rank 1 (inst-1) no longer resolves to an address"},
      {{G::DialRefused{"inst-2", "refused", 2}}, "rank 2 (inst-2) refused the dial: refused"},
      {{G::PeerBuildFailed{"tls"}}, "the coordinator's Peer could not be built: tls"},
      {{G::Cancelled{}}, "cancelled"},
      {{G::HostDraining{}}, "the host is draining"},
      {{G::RankAborted{3, "Timeout"}}, "rank 3 ended its session: Aborted(Timeout)"},
      {{G::GangFaulted{"nccl"}}, "the gang faulted: nccl"},
      {{G::RunFailed{"oom"}}, "the run failed: oom"},
      {{G::Published{}}, "published"},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(outcome.display(), text);
}

TEST(ClaimBookkeepingTest, AGangSpansPeersOnlyBeyondTheLocalRanks) {
  struct Case {
    std::uint32_t world_size;
    std::uint32_t local_ranks;
    bool spans;
  };
  for (const auto& c : {Case{4, 4, false}, Case{4, 2, true}, Case{1, 1, false}, Case{0, 1, false},
                        Case{2, 1, true}}) {
    job::FineTune f;
    f.common.world_size = c.world_size;
    EXPECT_EQ(spans_peer_gang(job::TrainingSpec{f}, c.local_ranks), c.spans)
        << c.world_size << "/" << c.local_ranks;
  }
  EXPECT_FALSE(spans_peer_gang(job::TrainingSpec{job::ContextPredictor{}}, 1));
}

TEST(WorkerReleaseReportTest, ConfirmedOnlyWithEveryHoldSettledAndTheStopSeen) {
  using catalog::HoldRelease;
  using catalog::ReleaseSweep;
  auto report = [](std::optional<HoldRelease> holds, ReleaseSweep two, bool witnessed) {
    WorkerReleaseReport r;
    r.holds = holds;
    r.sweep_one = ReleaseSweep{std::nullopt, std::nullopt};
    r.sweep_two = two;
    r.stop_witnessed = witnessed;
    return r;
  };
  EXPECT_TRUE(report(HoldRelease{1, 1, 0, 2}, {0, 0}, true).confirmed());
  EXPECT_FALSE(report(HoldRelease{1, 1, 0, 2}, {0, 0}, false).confirmed());
  EXPECT_FALSE(report(std::nullopt, {0, 0}, true).confirmed());
  EXPECT_FALSE(report(HoldRelease{1, 0, 1, 2}, {0, 0}, true).confirmed());
  EXPECT_FALSE(report(HoldRelease{1, 0, 0, 2}, {0, 0}, true).confirmed());
  EXPECT_FALSE(report(HoldRelease{0, 0, 0, 0}, {std::nullopt, 0}, true).confirmed());
  EXPECT_FALSE(report(HoldRelease{0, 0, 0, 0}, {0, std::nullopt}, true).confirmed());
}

}  // namespace
}  // namespace tavro::worker
