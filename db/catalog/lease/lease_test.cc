// Lease time rules, the job and instance rows, and the lease keeper with its
// RELEASE hand-back, on both backends with short real lease durations.

#include <gtest/gtest.h>

#include <thread>

#include "db/catalog/testing/lease_test_support.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::CatalogPlace;
using testing::eventually;
using testing::exec;
using testing::kShort;
using testing::LeaseBackendTest;
using testing::scalar_int;
using testing::scalar_text;

Instant at(std::int64_t secs, std::uint32_t nanos = 0) {
  return Instant{secs, nanos};
}

// ---------------------------------------------------------------------------
// Time rules.

TEST(LeaseTimeTest, StampsTruncateToMicrosecondsAndParseStrictly) {
  // 2024-01-02T03:04:05Z
  const std::int64_t t = 1704164645;
  EXPECT_EQ(format_catalog_timestamp(at(t, 789'012'345)), "2024-01-02T03:04:05.789012Z");
  EXPECT_EQ(format_catalog_timestamp(at(t, 999'999'999)), "2024-01-02T03:04:05.999999Z");
  EXPECT_EQ(format_catalog_timestamp(at(t)), "2024-01-02T03:04:05.000000Z");
  EXPECT_EQ(format_catalog_timestamp(at(t)).size(), 27u);

  EXPECT_EQ(parse_catalog_timestamp("2024-01-02T03:04:05Z"), at(t));
  EXPECT_EQ(parse_catalog_timestamp("2024-01-02T03:04:05.123456789Z"), at(t, 123'456'789));
  EXPECT_EQ(parse_catalog_timestamp("2024-01-02T03:04:05.1234567891Z"), at(t, 123'456'789));
  for (const char* bad :
       {"2024-01-02 03:04:05Z", "2024-01-02T03:04:05+01:00", "2024-01-02T03:04:05Zx",
        "2024-01-02T03:04:05.Z", "2024-13-02T03:04:05Z", ""})
    EXPECT_FALSE(parse_catalog_timestamp(bad)) << bad;
}

TEST(LeaseTimeTest, FragmentsNameTheArgumentTheyAppend) {
  CatalogArgs none;
  EXPECT_EQ(lease_expiry_value(SqlDialect::Sqlite, Duration::seconds(30), none), "$1");
  CatalogArgs three;
  for (int i = 0; i < 3; ++i) three.push(CatalogValue::integer(i));
  EXPECT_EQ(lease_expiry_value(SqlDialect::Sqlite, Duration::seconds(30), three), "$4");

  CatalogArgs pg;
  EXPECT_EQ(lease_free_predicate("lease_expires_at", SqlDialect::Postgres, pg),
            "(lease_expires_at IS NULL OR lease_expires_at::timestamptz < now())");
  EXPECT_EQ(pg.len(), 0u);
  CatalogArgs lite;
  EXPECT_EQ(lease_free_predicate("lease_expires_at", SqlDialect::Sqlite, lite),
            "(lease_expires_at IS NULL OR lease_expires_at < $1)");
  EXPECT_EQ(lite.len(), 1u);

  CatalogArgs age;
  EXPECT_EQ(older_than_predicate(AgeColumn::LastSeenAt, "i", SqlDialect::Sqlite,
                                 Duration::seconds(90), age),
            "i.last_seen_at < $1");
  CatalogArgs pg_age;
  std::string p = older_than_predicate(AgeColumn::LastSeenAt, std::nullopt, SqlDialect::Postgres,
                                       Duration{2, 250'000'000}, pg_age);
  EXPECT_EQ(p,
            "last_seen_at < to_char((now() - make_interval(secs => $1)) AT TIME ZONE 'UTC', "
            "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')");
  EXPECT_EQ(std::get<double>(pg_age.values()[0].payload), 2.25);
  CatalogArgs pg_exp;
  EXPECT_EQ(lease_expiry_value(SqlDialect::Postgres, Duration::seconds(90), pg_exp),
            "to_char((now() + make_interval(secs => $1)) AT TIME ZONE 'UTC', "
            "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')");
  EXPECT_EQ(std::get<double>(pg_exp.values()[0].payload), 90.0);
}

TEST(LeaseTimeTest, InProcessComparisons) {
  Instant now = at(1704164645, 500'000'000);
  EXPECT_TRUE(is_recent_stamp("2024-01-02T03:03:05.500000Z", Duration::seconds(60), now));
  EXPECT_FALSE(is_recent_stamp("2024-01-02T03:03:05.499999Z", Duration::seconds(60), now));
  EXPECT_FALSE(is_recent_stamp("garbage", Duration::seconds(60), now));

  EXPECT_EQ(lease_remaining(std::nullopt, now).kind, LeaseRemaining::Kind::NoLease);
  EXPECT_EQ(lease_remaining("nope", now).kind, LeaseRemaining::Kind::Unreadable);
  EXPECT_EQ(lease_remaining("2024-01-02T03:04:05.499999Z", now).kind,
            LeaseRemaining::Kind::NoLease);
  auto zero = lease_remaining("2024-01-02T03:04:05.500000Z", now);
  EXPECT_EQ(zero.kind, LeaseRemaining::Kind::Remaining);
  EXPECT_EQ(zero.remaining, Duration{});
  auto ten = lease_remaining("2024-01-02T03:04:15.750000Z", now);
  EXPECT_EQ(ten.remaining, (Duration{10, 250'000'000}));

  EXPECT_EQ(double_span(Duration{1, 600'000'000}), (Duration{3, 200'000'000}));
  EXPECT_EQ(triple_span(Duration::seconds(10)), Duration::seconds(30));
  EXPECT_EQ(double_span(Duration::seconds(1ULL << 63)), Duration::max());
  EXPECT_EQ(triple_span(Duration::seconds(UINT64_MAX / 2)), Duration::max());
  EXPECT_EQ(terminal_sql_list(), "'completed', 'failed', 'cancelled'");
  EXPECT_EQ(live_sql_list(), "'queued', 'running'");
}

// ---------------------------------------------------------------------------
// Job and instance rows on both backends.

INSTANTIATE_TEST_SUITE_P(Both, LeaseBackendTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(LeaseBackendTest, SettlingAbandonedJobs) {
  const Duration lease = Duration::seconds(30);
  insert_job("requeue", "running", "queued", "x", 2, 0, -1);
  insert_job("exhausted", "running", "queued", "x", 3, 0, -1);
  insert_job("released_once", "running", "queued", "x", 3, 1, -1);
  insert_job("handed_back", "running", "queued", "x", 1, 1, std::nullopt);
  insert_job("healthy", "running", "queued", "x", 1, 0, 60);
  insert_job("exhausted_keep_report", "running", "queued", "x", 5, 0, -1, R"({"state":"done"})");
  register_instance("live");
  register_instance("stale");
  set_last_seen("stale", 120);
  insert_job("inline_live", "running", "inline", "live", 1, 0, 60);
  insert_job("inline_stale", "running", "inline", "stale", 1, 0, 60);
  insert_job("inline_gone", "running", "inline", "nobody", 1, 0, 60);
  insert_job("inline_unclaimed", "running", "inline", std::nullopt, 1, 0, 60);
  insert_job("queued", "queued", "queued", std::nullopt, 0, 0, std::nullopt);

  JobsRepo repo(c());
  // One job alone first: only it changes.
  auto one = repo.settle_job("requeue", lease);
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].status, "queued");
  EXPECT_EQ((*one)[0].claimed_by, std::nullopt);
  EXPECT_EQ((*one)[0].acceleration_report, R"({"state":"pending"})");
  EXPECT_EQ(job_col("exhausted", "status"), "running");
  EXPECT_TRUE(repo.settle_job("healthy", lease)->empty());
  EXPECT_TRUE(repo.settle_job("queued", lease)->empty());

  auto all = repo.reclaim_expired_jobs(lease);
  ASSERT_OK(all);
  std::map<std::string, SettledJob> by_id;
  std::vector<std::string> order;
  for (auto& j : *all) {
    order.push_back(j.job_id);
    by_id[j.job_id] = j;
  }
  EXPECT_EQ(by_id.size(), 7u);
  EXPECT_EQ(by_id["released_once"].status, "queued");
  EXPECT_EQ(by_id["handed_back"].status, "queued");
  EXPECT_EQ(by_id["exhausted"].status, "failed");
  EXPECT_EQ(by_id["exhausted"].error, "job lease expired after exhausting max attempts");
  EXPECT_EQ(by_id["exhausted"].claimed_by, "x");
  EXPECT_EQ(by_id["exhausted"].acceleration_report,
            R"({"state":"undetermined","reason":"lease_expired_attempts_exhausted"})");
  EXPECT_EQ(by_id["exhausted_keep_report"].acceleration_report, R"({"state":"done"})");
  for (auto id : {"inline_stale", "inline_gone", "inline_unclaimed"}) {
    EXPECT_EQ(by_id[id].status, "failed") << id;
    EXPECT_EQ(by_id[id].error, "inline executor died") << id;
  }
  EXPECT_FALSE(by_id.contains("inline_live"));
  EXPECT_FALSE(by_id.contains("healthy"));
  // Requeued rows first, then exhausted, then inline.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(by_id[order[0]].status, "queued");
  EXPECT_EQ(by_id[order[1]].status, "queued");
  EXPECT_EQ(by_id[order[2]].error, "job lease expired after exhausting max attempts");
  EXPECT_EQ(by_id[order[6]].error, "inline executor died");
}

TEST_P(LeaseBackendTest, RenewAndHandBackAreGuardedByClaimAndAttempt) {
  const Duration lease = Duration::seconds(30);
  insert_job("j", "running", "queued", "me", 2, 0, -5);
  JobsRepo repo(c());
  // An expired lease of the current attempt can still be renewed.
  EXPECT_TRUE(repo.renew_job_lease({"j", "me", 2}, lease).value());
  auto rem = lease_remaining(job_col("j", "lease_expires_at"), utc_now());
  EXPECT_EQ(rem.kind, LeaseRemaining::Kind::Remaining);
  EXPECT_GT(rem.remaining.secs, 20u);
  EXPECT_FALSE(repo.renew_job_lease({"j", "me", 1}, lease).value());
  EXPECT_FALSE(repo.renew_job_lease({"j", "other", 2}, lease).value());

  EXPECT_TRUE(repo.release_job_lease("j", "me", 2).value());
  EXPECT_FALSE(repo.release_job_lease("j", "me", 2).value());
  EXPECT_EQ(job_int("j", "releases"), 1);
  EXPECT_EQ(job_col("j", "lease_expires_at"), std::nullopt);
  EXPECT_FALSE(repo.renew_job_lease({"j", "me", 2}, lease).value());

  // The bulk hand-back counts only set leases of this claimant's worker jobs.
  insert_job("a", "running", "queued", "me", 1, 0, 30);
  insert_job("b", "running", "queued", "me", 1, 0, 30);
  insert_job("inline", "running", "inline", "me", 1, 0, 30);
  insert_job("theirs", "running", "queued", "them", 1, 0, 30);
  EXPECT_EQ(repo.release_instance_job_leases("me").value(), 2u);
  EXPECT_NE(job_col("inline", "lease_expires_at"), std::nullopt);
  EXPECT_NE(job_col("theirs", "lease_expires_at"), std::nullopt);
  EXPECT_EQ(job_int("j", "releases"), 1);
}

TEST_P(LeaseBackendTest, PruningFinishedJobsRespectsTheTenantScope) {
  const std::string old = "2020-01-01T00:00:00.000000Z";
  TenantId t = TenantId::random();
  insert_job("global_done", "completed", "queued", std::nullopt, 1, 0, std::nullopt, "{}",
             std::nullopt, std::nullopt, old);
  insert_job("tenant_done", "failed", "queued", std::nullopt, 1, 0, std::nullopt, "{}",
             std::nullopt, t.to_string(), old);
  insert_job("old_running", "running", "queued", "x", 1, 0, 30, "{}", std::nullopt, std::nullopt,
             old);
  insert_job("fresh_done", "completed", "queued", std::nullopt, 1, 0, std::nullopt);
  JobsRepo repo(c());
  const Duration week = Duration::seconds(7 * 86400);
  // Inside a scope without a tenant: only finished jobs without a tenant.
  EXPECT_EQ(
      repo.prune_jobs(week, std::optional<std::optional<TenantId>>(std::in_place, std::nullopt))
          .value(),
      1u);
  EXPECT_EQ(job_col("tenant_done", "status"), "failed");
  EXPECT_EQ(repo.prune_jobs(week, std::optional<std::optional<TenantId>>(t)).value(), 1u);
  EXPECT_EQ(repo.prune_jobs(week, std::nullopt).value(), 0u);
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM jobs"), 2);
}

TEST_P(LeaseBackendTest, InstanceAndWorkerRows) {
  JobsRepo repo(c());
  ASSERT_TRUE(repo.register_instance({"i1", "label", "host", "h:1", "file:///r", "file:///r"}));
  auto started = scalar_text(c(), "SELECT started_at AS v FROM instances WHERE instance_id = 'i1'");
  ASSERT_TRUE(started && parse_catalog_timestamp(*started));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(repo.register_instance(
      {"i1", std::nullopt, "host2", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(scalar_text(c(), "SELECT started_at AS v FROM instances WHERE instance_id = 'i1'"),
            started);
  EXPECT_EQ(scalar_text(c(), "SELECT label AS v FROM instances WHERE instance_id = 'i1'"),
            std::nullopt);
  EXPECT_EQ(scalar_text(c(), "SELECT host AS v FROM instances WHERE instance_id = 'i1'"), "host2");

  ASSERT_TRUE(repo.upsert_worker("i1", "embedding,infer", WorkerState::Claiming, {}));
  EXPECT_EQ(scalar_text(c(), "SELECT devices AS v FROM workers WHERE instance_id = 'i1'"), "[]");
  ASSERT_TRUE(
      repo.upsert_worker("i1", "embedding", WorkerState::Draining, {{"cuda", 0}, {"cuda", 1}}));
  EXPECT_EQ(scalar_text(c(), "SELECT devices AS v FROM workers WHERE instance_id = 'i1'"),
            R"([{"kind":"cuda","ordinal":0},{"kind":"cuda","ordinal":1}])");
  EXPECT_EQ(scalar_text(c(), "SELECT state AS v FROM workers WHERE instance_id = 'i1'"),
            "draining");

  EXPECT_TRUE(repo.heartbeat_instance("i1").value());
  EXPECT_FALSE(repo.heartbeat_instance("nobody").value());

  // Stale instances go, with their workers.
  set_last_seen("i1", 100);
  EXPECT_EQ(repo.prune_stale_instances(Duration::seconds(30)).value(), 1u);
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM workers"), 0);
  // Re-registration brings back both rows together.
  WorkerRegistrationValue w{"i1", "infer", {{"cpu", 0}}, WorkerState::Warming};
  ASSERT_TRUE(
      repo.reregister_instance({"i1", "l", "h", std::nullopt, std::nullopt, std::nullopt}, w));
  EXPECT_EQ(scalar_text(c(), "SELECT kinds AS v FROM workers WHERE instance_id = 'i1'"), "infer");
  ASSERT_TRUE(repo.delete_worker("i1"));
  ASSERT_TRUE(repo.delete_worker("i1"));
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM workers"), 0);
}

// ---------------------------------------------------------------------------
// The keeper, with a 3 s lease and a 1 s heartbeat.

TEST_P(LeaseBackendTest, KeeperRenewsHeldLeasesAndTheyExpireOnceDropped) {
  insert_job("held", "running", "queued", "me", 1, 0, 3);
  insert_job("lost", "running", "queued", "me", 1, 0, 3);
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_OK(keeper);
  EXPECT_TRUE((*keeper)->is_alive());
  EXPECT_TRUE((*keeper)->is_healthy());
  auto held = (*keeper)->hold({LeaseHold::Job{"held", "me", 1}});
  auto lost = (*keeper)->hold({LeaseHold::Job{"lost", "me", 1}});
  // Someone else takes "lost" over: the next renewal finds it gone.
  exec(c(), "UPDATE jobs SET claimed_by = 'them', attempts = 2 WHERE job_id = 'lost'");

  // Renewed on every heartbeat, not once per lease: sampled through several
  // heartbeats and past the original expiry, the remaining time never falls
  // below the lease less one heartbeat (less slack for the pass itself).
  const auto floor = kShort.duration.as_secs_f64() - kShort.heartbeat.as_secs_f64() - 0.6;
  double lowest = kShort.duration.as_secs_f64();
  for (auto until = std::chrono::steady_clock::now() + 4500ms;
       std::chrono::steady_clock::now() < until;) {
    auto rem = lease_remaining(job_col("held", "lease_expires_at"), utc_now());
    ASSERT_EQ(rem.kind, LeaseRemaining::Kind::Remaining);
    lowest = std::min(lowest, rem.remaining.as_secs_f64());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(lowest, floor) << "a held lease ran down to " << lowest << " s between renewals";
  EXPECT_FALSE(held->is_stale());
  EXPECT_TRUE(lost->is_lost());
  EXPECT_TRUE(lost->is_stale());
  ASSERT_TRUE(JobsRepo(c()).reclaim_expired_jobs(kShort.duration));
  EXPECT_EQ(job_col("held", "status"), "running");

  // Dropped, the lease runs out and the job is requeued by the next settle.
  held.reset();
  EXPECT_TRUE(eventually(
      [&] {
        auto settled = JobsRepo(c()).reclaim_expired_jobs(kShort.duration);
        return settled && !settled->empty();
      },
      6s));
  EXPECT_EQ(job_col("held", "status"), "queued");
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(30)));
  EXPECT_FALSE((*keeper)->is_alive());
  EXPECT_TRUE((*keeper)->shutdown(Duration::seconds(30)));  // the second is a no-op
}

TEST_P(LeaseBackendTest, KeeperBringsBackAVanishedInstanceRow) {
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_TRUE(keeper);
  auto registry = InstanceRegistry::make("inst", "label", "host", std::nullopt, std::nullopt);
  registry->worker = std::make_shared<WorkerRegistration>();
  registry->worker->take(WorkerRegistrationValue{"inst", "embedding", {}, WorkerState::Claiming});
  ASSERT_TRUE(JobsRepo(c()).register_instance(registry->fields));
  auto guard = (*keeper)->hold({LeaseHold::Instance{registry}});
  exec(c(), "DELETE FROM instances WHERE instance_id = 'inst'");
  EXPECT_TRUE(
      eventually([&] { return scalar_int(c(), "SELECT count(*) AS n FROM workers") == 1; }, 4s));
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM instances"), 1);
  EXPECT_FALSE(guard->is_stale());
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(30)));
  // Once the keeper is gone every registration still held reads stale.
  EXPECT_TRUE(guard->is_stale());
}

TEST_P(LeaseBackendTest, ReleaseHandsBackEveryLease) {
  // Two worker jobs and an inline one held by the keeper; one more worker job
  // of this process, writing a building table, that the keeper does not hold.
  insert_job("a", "running", "queued", "me", 1, 0, 30);
  insert_job("b", "running", "queued", "me", 2, 0, 30);
  insert_job("inline", "running", "inline", "me", 1, 0, 30);
  insert_job("c", "running", "queued", "me", 1, 0, 30, R"({"state":"pending"})", "partial_tbl");
  exec(c(),
       fmt::format(
           "INSERT INTO result_tables (table_name, source_id, parquet_path, status, created_at, "
           "writer_id, lease_expires_at) VALUES ('partial_tbl', 's', 'p', 'building', '{0}', 'w1', "
           "'{1}'), "
           "('other_tbl', 's', 'p', 'building', '{0}', 'w1', '{1}')",
           now_stamp(), format_catalog_timestamp(*utc_now().checked_add(Duration::seconds(30)))));
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_TRUE(keeper);
  auto ga = (*keeper)->hold({LeaseHold::Job{"a", "me", 1}});
  auto gb = (*keeper)->hold({LeaseHold::Job{"b", "me", 2}});
  auto gi = (*keeper)->hold({LeaseHold::Job{"inline", "me", 1}});

  ReleaseReport report = release_job_leases(**keeper, c(), "me", "w1");
  ASSERT_TRUE(report.holds);
  EXPECT_EQ(*report.holds, (HoldRelease{2, 1, 0, 3}));
  EXPECT_EQ(report.sweep.jobs, std::optional<std::uint64_t>(1));
  EXPECT_EQ(report.sweep.building, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(report.confirmed());
  EXPECT_EQ(report.exit_status(), 0);
  EXPECT_TRUE(ga->is_lost());
  EXPECT_FALSE(gi->is_lost());
  for (auto id : {"a", "b", "c"}) {
    EXPECT_EQ(job_col(id, "lease_expires_at"), std::nullopt) << id;
    EXPECT_EQ(job_int(id, "releases"), 1) << id;
    EXPECT_EQ(job_col(id, "status"), "running") << id;
  }
  EXPECT_NE(job_col("inline", "lease_expires_at"), std::nullopt);
  EXPECT_EQ(
      scalar_text(c(), "SELECT status AS v FROM result_tables WHERE table_name = 'partial_tbl'"),
      "building");
  EXPECT_EQ(
      scalar_text(
          c(), "SELECT lease_expires_at AS v FROM result_tables WHERE table_name = 'partial_tbl'"),
      std::nullopt);
  EXPECT_NE(
      scalar_text(c(),
                  "SELECT lease_expires_at AS v FROM result_tables WHERE table_name = 'other_tbl'"),
      std::nullopt);

  // Released holds are not renewed again: the lease stays handed back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(job_col("a", "lease_expires_at"), std::nullopt);
  // Nothing left: a second RELEASE has nothing to hand back and is confirmed.
  ReleaseReport again = release_job_leases(**keeper, c(), "me", "w1");
  EXPECT_EQ(*again.holds, (HoldRelease{0, 1, 0, 1}));
  EXPECT_EQ(again.sweep.jobs, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(again.confirmed());
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(30)));
}

TEST_P(LeaseBackendTest, ReleaseThatCannotConfirmGivesExitStatusThree) {
  insert_job("a", "running", "queued", "me", 1, 0, 30);
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_TRUE(keeper);
  auto ga = (*keeper)->hold({LeaseHold::Job{"a", "me", 1}});
  // The keeper is gone: its pass cannot be observed, although the sweep still
  // hands the lease back.
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(30)));
  auto direct = (*keeper)->release_job_holds(Duration::seconds(1));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(),
            "Catalog error: lease keeper: cannot release job holds, its thread is dead");
  ReleaseReport report = release_job_leases(**keeper, c(), "me", "w1");
  EXPECT_FALSE(report.holds);
  EXPECT_EQ(report.sweep.jobs, std::optional<std::uint64_t>(1));
  EXPECT_FALSE(report.confirmed());
  EXPECT_EQ(report.exit_status(), 3);
  // The other conditions of the verdict.
  EXPECT_FALSE((ReleaseReport{HoldRelease{1, 0, 1, 2}, {0, 0}}).confirmed());
  EXPECT_FALSE((ReleaseReport{HoldRelease{2, 1, 0, 3}, {0, std::nullopt}}).confirmed());
  EXPECT_TRUE((ReleaseReport{HoldRelease{2, 1, 0, 3}, {0, 0}}).confirmed());
}

// DRAIN hands nothing back: the keeper stops, the worker row goes, and the
// job leases are left to run out.
TEST_P(LeaseBackendTest, DrainStopsTheKeeperWithoutHandingLeasesBack) {
  insert_job("a", "running", "queued", "me", 1, 0, 30);
  JobsRepo repo(c());
  ASSERT_TRUE(repo.register_instance(
      {"me", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(repo.upsert_worker("me", "embedding", WorkerState::Claiming, {}));
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_TRUE(keeper);
  auto ga = (*keeper)->hold({LeaseHold::Job{"a", "me", 1}});
  std::string path;
  if (GetParam() == Backend::Sqlite) {
    path = std::filesystem::canonical(place.sqlite_path()).string();
    EXPECT_EQ(registered_catalog_files(path), 2u);  // the session's pool and the keeper's
  }
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(30)));
  if (GetParam() == Backend::Sqlite) {
    EXPECT_EQ(registered_catalog_files(path), 1u);
  }
  ASSERT_TRUE(repo.delete_worker("me"));
  EXPECT_NE(job_col("a", "lease_expires_at"), std::nullopt);
  EXPECT_EQ(job_int("a", "releases"), 0);
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM workers"), 0);
}

TEST_P(LeaseBackendTest, ConcurrentReleaseRequestsShareOnePass) {
  insert_job("a", "running", "queued", "me", 1, 0, 30);
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_TRUE(keeper);
  auto ga = (*keeper)->hold({LeaseHold::Job{"a", "me", 1}});
  Result<HoldRelease> r1 = fail(TavroError::other("unset")), r2 = fail(TavroError::other("unset"));
  std::thread t1([&] { r1 = (*keeper)->release_job_holds(Duration::seconds(10)); });
  std::thread t2([&] { r2 = (*keeper)->release_job_holds(Duration::seconds(10)); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_LE(r1->released, 1u);
  EXPECT_LE(r2->released, 1u);
  EXPECT_EQ(r1->released + r1->not_required, r1->attempted);
  EXPECT_EQ(job_int("a", "releases"), 1);
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(30)));
}

// Dropping the last handle stops the keeper without waiting for it; once its
// thread ends, every registration still held reads stale.
TEST_P(LeaseBackendTest, DroppingTheHandleStopsTheKeeper) {
  insert_job("a", "running", "queued", "me", 1, 0, 30);
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_TRUE(keeper);
  auto guard = (*keeper)->hold({LeaseHold::Job{"a", "me", 1}});
  EXPECT_FALSE(guard->is_stale());
  keeper->reset();
  EXPECT_TRUE(eventually([&] { return guard->is_stale(); }, 5s));
  EXPECT_TRUE(guard->is_lost());
  if (GetParam() == Backend::Sqlite) {
    const std::string path = std::filesystem::canonical(place.sqlite_path()).string();
    EXPECT_TRUE(eventually([&] { return registered_catalog_files(path) == 1; }, 5s));
  }
}

TEST(LeaseKeeperTest, ConnectFailuresRetryWithinTheLeaseWindow) {
  std::atomic<int> calls{0};
  auto failing = [&]() -> Result<Catalog> {
    ++calls;
    return fail(TavroError::catalog("no catalog here"));
  };
  auto start = std::chrono::steady_clock::now();
  auto r = LeaseKeeper::spawn(failing, LeaseTiming{Duration::seconds(1), Duration::millis(300)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  const std::string text = r.error().display();
  EXPECT_NE(text.find("could not open its own catalog connection within the 1s lease window ("),
            std::string::npos)
      << text;
  // The last attempt may be the 1 ms one after the deadline cut the pause
  // short; it then counts as not completed in time.
  EXPECT_TRUE(text.find(" attempts; last error: Catalog error: no catalog here)") !=
                  std::string::npos ||
              text.find("did not complete within the lease window)") != std::string::npos)
      << text;
  EXPECT_GE(calls.load(), 4);

  // An attempt that hangs is abandoned when the window runs out.
  auto hanging = LeaseKeeper::spawn(
      []() -> Result<Catalog> {
        std::this_thread::sleep_for(3s);
        return fail(TavroError::catalog("too late"));
      },
      LeaseTiming{Duration::seconds(1), Duration::millis(300)});
  ASSERT_FALSE(hanging);
  // The first attempt takes the whole window; at most a 1 ms attempt follows.
  const std::string h = hanging.error().display();
  EXPECT_TRUE(h.find("(1 attempts; last error: Catalog error: connect attempt 1 did not complete "
                     "within the lease "
                     "window)") != std::string::npos ||
              h.find("(2 attempts; last error: Catalog error: connect attempt 2 did not complete "
                     "within the lease "
                     "window)") != std::string::npos)
      << h;

  // A configuration error is final after one attempt.
  calls = 0;
  auto config = LeaseKeeper::spawn(
      [&]() -> Result<Catalog> {
        ++calls;
        return fail(TavroError::config("bad catalog settings"));
      },
      LeaseTiming{Duration::seconds(5), Duration::seconds(1)});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().display(), "Configuration error: bad catalog settings");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tavro::catalog
