// The sound forms of lease hazards: checked lease arithmetic, a keeper that
// reports unhealthy while its renewals fail, and liveness stamps written with
// the clock they are compared against.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "db/catalog/backend/backends.h"
#include "db/catalog/testing/lease_test_support.h"
#include "db/config/config.h"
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

INSTANTIATE_TEST_SUITE_P(Both, LeaseBackendTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

// Lease arithmetic with the largest durations: never an overflow, always a
// stamp the catalog accepts.
TEST(LeaseHazardTest, HugeDurationsSaturateInsteadOfOverflowing) {
  CatalogArgs a;
  lease_expiry_value(SqlDialect::Sqlite, Duration::max(), a);
  EXPECT_EQ(std::get<std::string>(a.values()[0].payload), "9999-12-31T23:59:59.999999Z");
  CatalogArgs b;
  older_than_predicate(AgeColumn::UpdatedAt, std::nullopt, SqlDialect::Sqlite, Duration::max(), b);
  EXPECT_EQ(std::get<std::string>(b.values()[0].payload), "0000-01-01T00:00:00.000000Z");
  EXPECT_FALSE(utc_now().checked_add(Duration::max()));
  const Instant last{INT64_MAX, 0}, very_last{INT64_MAX, 999'999'999}, first{INT64_MIN, 0};
  EXPECT_TRUE(last.checked_add(Duration{0, 999'999'999}).has_value());
  EXPECT_FALSE(very_last.checked_add(Duration{0, 1}).has_value());
  EXPECT_FALSE(first.checked_sub(Duration{0, 1}).has_value());
  // The configuration refuses such durations at load, naming the key.
  config::LeaseConfig huge;
  huge.duration_secs = UINT64_MAX;
  auto refused = lease_timing_from_config(huge);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("lease.duration_secs"), std::string::npos);
  config::LeaseConfig ok;
  ok.duration_secs = 3;
  ok.heartbeat_secs = 1;
  EXPECT_EQ(lease_timing_from_config(ok).value().duration, Duration::seconds(3));

  CatalogArgs c;
  lease_expiry_value(SqlDialect::Postgres, Duration::max(), c);
  double secs = std::get<double>(c.values()[0].payload);
  EXPECT_LT(secs, 8000.0 * 366 * 86400);
  EXPECT_GT(secs, 7000.0 * 365 * 86400);
}

TEST_P(LeaseBackendTest, HugeLeaseDurationsWriteValidStamps) {
  insert_job("j", "running", "queued", "me", 1, 0, 30);
  JobsRepo repo(c());
  auto r = repo.renew_job_lease({"j", "me", 1}, Duration::max());
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
  auto stamp = job_col("j", "lease_expires_at");
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(parse_catalog_timestamp(*stamp)) << *stamp;
  EXPECT_EQ(stamp->substr(0, 2), "99") << *stamp;
  auto settled = repo.reclaim_expired_jobs(Duration::max());
  ASSERT_OK(settled);
  EXPECT_TRUE(repo.prune_jobs(Duration::max(), std::nullopt));
  EXPECT_TRUE(repo.prune_stale_instances(Duration::max()));
}

// The keeper reports unhealthy while the catalog refuses it for longer than a
// lease, and its heartbeat age keeps growing; both recover with the catalog.
TEST_P(LeaseBackendTest, KeeperIsUnhealthyWhileRenewalsFail) {
  insert_job("a", "running", "queued", "me", 1, 0, 30);
  auto keeper = LeaseKeeper::spawn(place.connector(), kShort);
  ASSERT_TRUE(keeper);
  auto ga = (*keeper)->hold({LeaseHold::Job{"a", "me", 1}});
  ASSERT_TRUE(eventually([&] { return (*keeper)->heartbeat_age_seconds() < 1.5; }, 3s));

  if (GetParam() == Backend::Sqlite) {
    // Renewals fail at once: the table they write is gone. (A write lock
    // held elsewhere would block each pass for longer than the lease, and a
    // blocked keeper looks unhealthy however it would record a failure.)
    exec(c(), "ALTER TABLE jobs RENAME TO jobs_away");
  } else {
    testing::pg_admin(fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS false", place.database()));
    testing::pg_admin(
        fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '{}'",
                    place.database()));
  }
  EXPECT_TRUE(eventually([&] { return !(*keeper)->is_healthy(); }, 10s));
  EXPECT_TRUE((*keeper)->is_alive());
  EXPECT_GT((*keeper)->heartbeat_age_seconds(), 3.0);

  if (GetParam() == Backend::Sqlite) {
    exec(c(), "ALTER TABLE jobs_away RENAME TO jobs");
  } else {
    testing::pg_admin(fmt::format("ALTER DATABASE {} ALLOW_CONNECTIONS true", place.database()));
    catalog_.emplace(place.open());  // the session's pool lost its connections too
  }
  EXPECT_TRUE(eventually([&] { return (*keeper)->is_healthy(); }, 10s));
  EXPECT_LT((*keeper)->heartbeat_age_seconds(), 3.0);
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(30)));
}

}  // namespace
}  // namespace tavro::catalog

namespace tavro::catalog {
namespace {

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  if (status != 0) ADD_FAILURE() << command << " exited with " << status << ": " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A writer on a host whose clock is 90 s behind keeps its inline job alive:
// its liveness stamps come from the database clock, which the liveness test
// of the other instance also uses.
TEST(LivenessClockTest, WriterWithASlowClockIsNotDeclaredDead) {
  CatalogPlace place(Backend::Postgres);
  Catalog c = place.open_migrated();
  const std::string command =
      fmt::format("LD_PRELOAD={} TAVRO_TEST_CLOCK_SKEW_SECS=-90 {} '{}' skewed-1 job-1",
                  TAVRO_CLOCK_SKEW_LIB, TAVRO_SKEW_WRITER, place.url());
  std::string writer_now = run_capture(command);
  auto writer_clock = parse_catalog_timestamp(writer_now);
  ASSERT_TRUE(writer_clock) << writer_now;
  // The helper's clock really is behind ours.
  EXPECT_GT(utc_now().secs - writer_clock->secs, 80);

  auto last_seen = parse_catalog_timestamp(
      scalar_text(c, "SELECT last_seen_at AS v FROM instances WHERE instance_id = 'skewed-1'")
          .value_or(""));
  ASSERT_TRUE(last_seen);
  EXPECT_LT(std::abs(utc_now().secs - last_seen->secs), 10);

  // Liveness window: twice a 30 s lease.
  auto settled = JobsRepo(c).reclaim_expired_jobs(Duration::seconds(30));
  ASSERT_OK(settled);
  EXPECT_TRUE(settled->empty());
  EXPECT_EQ(scalar_text(c, "SELECT status AS v FROM jobs WHERE job_id = 'job-1'"), "running");
  // Nor is its instance row swept as stale.
  EXPECT_EQ(JobsRepo(c).prune_stale_instances(Duration::seconds(30)).value(), 0u);
  c.close();
}

}  // namespace
}  // namespace tavro::catalog
