// The lease keeper's renewal of building result tables and versions, and the
// writer's local test of whether its lease can still be trusted.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "db/catalog/lease/lease_keeper.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/version_repo.h"
#include "db/catalog/testing/lease_test_support.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::RepoTest;

// The deadline counts from when the renewal was sent (the catalog's expiry
// is at least that plus the lease), less a heartbeat and the round trip; a
// deadline counted from the confirmation would trust a lease past its
// expiry by the round trip.
TEST(WriterLeaseDeadline, CountsFromTheSendLessHeartbeatAndRoundTrip) {
  const LeaseTiming t{Duration::seconds(30), Duration::seconds(10)};
  struct Case {
    std::uint64_t sent, rtt;
    LeaseTiming timing;
    std::int64_t deadline;
  };
  for (const Case& k : {
           Case{1000, 0, t, 21000},
           Case{1000, 1500, t, 19500},  // answered at 2500: not 2500 + 30000
           Case{0, 0, {Duration::millis(2500), Duration::millis(1000)}, 1500},
           Case{0, 200, {Duration::millis(1000), Duration::millis(900)}, -100},
       }) {
    SCOPED_TRACE(fmt::format("sent {} rtt {}", k.sent, k.rtt));
    EXPECT_EQ(writer_lease_deadline_ms(k.sent, k.rtt, k.timing), k.deadline);
    // Never later than the earliest expiry the catalog can hold.
    EXPECT_LE(k.deadline, static_cast<std::int64_t>(k.sent) +
                              static_cast<std::int64_t>(k.timing.duration.secs * 1000 +
                                                        k.timing.duration.nanos / 1'000'000));
  }
}

class BuildingLeaseTest : public RepoTest {
 protected:
  TenantCatalog tc() const { return TenantCatalog(c(), db::TenantBinding::make()); }
  void building(const std::string& name, bool ready = false) const {
    BuildingTableSpec s;
    s.table_name = name;
    s.source_id = "src";
    s.kind = ResultTableKind::Statement;
    s.parquet_path = fmt::format("file:///root/{}.parquet", name);
    s.created_at = now_stamp();
    s.writer_id = "w1";
    s.lease = testing::kShort.duration;
    ResultRepo repo(tc());
    ASSERT_TRUE(repo.begin_building(s));
    if (ready) {
      ASSERT_TRUE(
          repo.finish_replacement("h", "[]", 0, BuildingRowRef::scoped_pair(name, "w1", {})));
    }
  }
  std::string lease_of(const std::string& table) const {
    auto v = column(
        fmt::format("SELECT lease_expires_at FROM result_tables WHERE table_name = '{}'", table));
    return v.empty() ? "" : v.front();
  }
};
INSTANTIATE_TEST_SUITE_P(Both, BuildingLeaseTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(BuildingLeaseTest, KeeperRenewsBuildingRowsUntilTheyMoveOn) {
  for (const char* t : {"kept", "taken", "released", "finished"}) building(t);
  building("versioned", true);
  VersionRepo versions(tc());
  ASSERT_TRUE(versions.begin_version("versioned", std::nullopt, "w1", now_stamp(),
                                     testing::kShort.duration, RowTenantScope::no_tenant()));
  const std::string before = lease_of("kept");

  auto keeper = LeaseKeeper::spawn(place.connector(), testing::kShort);
  ASSERT_OK(keeper);
  auto kept = (*keeper)->hold({LeaseHold::Table{"kept", "w1"}});
  auto taken = (*keeper)->hold({LeaseHold::Table{"taken", "w1"}});
  auto released = (*keeper)->hold({LeaseHold::Table{"released", "w1"}});
  auto finished = (*keeper)->hold({LeaseHold::Table{"finished", "w1"}});
  auto version = (*keeper)->hold({LeaseHold::Version{"versioned", "w1", 0}});
  auto failed_version = (*keeper)->hold({LeaseHold::Version{"versioned", "w9", 0}});
  EXPECT_TRUE(kept->lease_held());

  run("UPDATE result_tables SET writer_id = 'w2' WHERE table_name = 'taken'");
  run("UPDATE result_tables SET lease_expires_at = NULL WHERE table_name = 'released'");
  run("UPDATE result_tables SET status = 'ready' WHERE table_name = 'finished'");
  ASSERT_TRUE(testing::eventually(
      [&] {
        return taken->is_lost() && released->is_lost() && finished->is_lost() &&
               failed_version->is_lost();
      },
      std::chrono::milliseconds(5000)));
  ASSERT_TRUE(testing::eventually([&] { return lease_of("kept") > before; },
                                  std::chrono::milliseconds(5000)));
  EXPECT_FALSE(kept->is_lost());
  EXPECT_FALSE(version->is_lost());
  EXPECT_TRUE(kept->lease_held());
  EXPECT_FALSE(taken->lease_held());
  // A released lease stays released: the keeper never revives it.
  EXPECT_EQ(lease_of("released"), "");
  // Dropping the hold stops the renewals: the lease stays where it was.
  kept.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string last = lease_of("kept");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(lease_of("kept"), last);
  ASSERT_TRUE((*keeper)->shutdown(Duration::seconds(5)));
  // A dead keeper keeps nobody's lease.
  EXPECT_FALSE(version->lease_held());
}

}  // namespace
}  // namespace tavro::catalog
