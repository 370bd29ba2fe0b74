// Versions and index segments on both backends: allocation and publish by
// compare-and-set on the table's current version, the version guard, and
// segments recorded only while their writer still holds the building row;
// on Postgres, takeovers raced from other connections and other processes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/version_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::RepoTest;
using testing::tenant_a;
using testing::tenant_b;

constexpr Duration kLease = Duration::seconds(60);
constexpr const char* kLapsed = "2000-01-01T00:00:00.000000Z";

class VersionSegmentTest : public RepoTest {
 protected:
  TenantCatalog tc(std::optional<TenantId> tenant = std::nullopt) const {
    return TenantCatalog(c(), db::TenantBinding::make(tenant));
  }
  VersionRepo versions(std::optional<TenantId> tenant = std::nullopt) const {
    return VersionRepo(tc(tenant));
  }
  SegmentRepo segments(std::optional<TenantId> tenant = std::nullopt) const {
    return SegmentRepo(tc(tenant));
  }
  // A table begun by w1 (building under a live lease), or promoted to ready.
  void table(const std::string& name, bool ready, std::optional<TenantId> owner = std::nullopt,
             const std::string& writer = "w1") const {
    BuildingTableSpec s;
    s.table_name = name;
    s.source_id = "src";
    s.kind = ResultTableKind::Model;
    s.task = config::ModelTask::TextEmbedding;
    s.model_id = "m";
    s.parquet_path = fmt::format("file:///root/tables/{}.parquet", name);
    s.created_at = now_stamp();
    s.writer_id = writer;
    s.lease = kLease;
    ResultRepo repo(tc(owner));
    auto b = repo.begin_building(s);
    ASSERT_OK(b);
    if (!ready) return;
    auto f =
        repo.finish_replacement("h", "[]", 0, BuildingRowRef::scoped_pair(name, writer, owner));
    ASSERT_OK(f);
  }
  std::string one(const std::string& sql) const {
    auto v = column(sql);
    return v.empty() ? "<none>" : v.front();
  }
  static std::string shown(const Status& s) { return s ? "ok" : s.error().display(); }
  template <typename T>
  static std::string shown(const Result<T>& s) {
    if (!s) return s.error().display();
    if constexpr (std::is_same_v<T, bool>) return *s ? "true" : "false";
    return "ok";
  }
};
INSTANTIATE_TEST_SUITE_P(Both, VersionSegmentTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(VersionSegmentTest, AllocationAndPublishByCompareAndSet) {
  table("t", true);
  const auto scope = RowTenantScope::no_tenant();
  auto v0 = versions().begin_version("t", std::nullopt, "w1", now_stamp(), kLease, scope);
  ASSERT_OK(v0);
  EXPECT_EQ(v0->version, 0);
  EXPECT_FALSE(v0->parent);
  EXPECT_EQ(v0->manifest_path, "file:///root/tables/t__v0.version.json");
  auto v1 = versions().begin_version("t", std::nullopt, "w2", now_stamp(), kLease, scope);
  ASSERT_OK(v1);
  EXPECT_EQ(v1->version, 1);
  EXPECT_EQ(one("SELECT next_version FROM result_tables"), "2");

  const auto key0 = VersionGuardKey{"t", "w1", 0, scope};
  const auto key1 = VersionGuardKey{"t", "w2", 1, scope};
  ASSERT_EQ(
      shown(versions().publish_version(key0, std::nullopt, "id0", 5, 1, now_stamp(), "[]", kLease)),
      "ok");
  EXPECT_EQ(one("SELECT current_version || ':' || row_count || ':' || next_version FROM "
                "result_tables"),
            "0:5:2");
  // The sibling built on the same parent lost the race; its row stays building.
  EXPECT_EQ(
      shown(versions().publish_version(key1, std::nullopt, "id1", 6, 0, now_stamp(), "[]", kLease)),
      "result table `t`: parent moved (expected None, found Some(0)); a concurrent refresh or "
      "compaction published first");
  EXPECT_EQ(one("SELECT status FROM result_table_versions WHERE version = 1"), "building");
  // Built on the current version, the next one publishes.
  auto v2 = versions().begin_version("t", 0, "w3", now_stamp(), kLease, scope);
  ASSERT_OK(v2);
  EXPECT_EQ(v2->parent, 0);
  EXPECT_EQ(shown(versions().publish_version({"t", "w3", 2, scope}, 0, "id2", 9, 0, now_stamp(),
                                             "[]", kLease)),
            "ok");
  auto listed = versions().list_versions("t");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[2].parent_version, 0);
  EXPECT_EQ((*listed)[2].live_rows, 9u);
  // A count the table row cannot hold is refused before anything is written.
  auto v3 = versions().begin_version("t", 2, "w4", now_stamp(), kLease, scope);
  ASSERT_TRUE(v3);
  EXPECT_TRUE(
      shown(versions().publish_version({"t", "w4", 3, scope}, 2, "id3", std::int64_t{INT32_MAX} + 1,
                                       0, now_stamp(), "[]", kLease))
          .starts_with("Catalog error: result table `t`: a row count of 2147483648"));
}

TEST_P(VersionSegmentTest, AllocationMissesAreClassified) {
  table("ready_a", true, tenant_a());
  table("building", false);
  table("ready_g", true);
  run("UPDATE result_tables SET parquet_path = 'file:///root/tables/odd.csv' WHERE table_name = "
      "'ready_g'");
  struct Case {
    const char* table;
    std::optional<std::int64_t> expected;
    RowTenantScope scope;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"nope", std::nullopt, RowTenantScope::unscoped(),
       "result table `nope` is gone: no catalog row to transition"},
      {"building", std::nullopt, RowTenantScope::no_tenant(),
       "result table `building` is already `building`; the transition was superseded"},
      {"ready_a", std::nullopt, RowTenantScope::no_tenant(),
       "result table `ready_a` belongs to another tenant; the transition was refused"},
      {"ready_a", 4, RowTenantScope::of(tenant_a()),
       "result table `ready_a`: parent moved (expected Some(4), found None); a concurrent refresh "
       "or compaction published first"},
      {"ready_g", std::nullopt, RowTenantScope::no_tenant(),
       "Backend error: backend execution failure: Configuration error: result-table URL "
       "'file:///root/tables/odd.csv' does not name a `.parquet` object"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    auto r = versions().begin_version(k.table, k.expected, "w", now_stamp(), kLease, k.scope);
    EXPECT_EQ(shown(r), k.shown);
  }
  // Nothing was allocated by a miss.
  EXPECT_EQ(one("SELECT COUNT(*) FROM result_table_versions"), "0");
  EXPECT_EQ(one("SELECT SUM(next_version) FROM result_tables"), "0");

  const auto a = RowTenantScope::of(tenant_a());
  EXPECT_EQ(shown(versions().insert_initial_version("ready_a", 1, "m", "id", 3, now_stamp(), a)),
            "result table `ready_a` is already `ready`; the transition was superseded");
  EXPECT_EQ(shown(versions().insert_initial_version("ready_a", 0, "m", "id", 3, now_stamp(), a)),
            "ok");
  EXPECT_EQ(one("SELECT tenant_id FROM result_table_versions"), tenant_a().to_string());
  EXPECT_EQ(shown(versions().insert_initial_version("ready_a", 1, "m", "id", 3, now_stamp(), a)),
            "result table `ready_a`: parent moved (expected None, found Some(0)); a concurrent "
            "refresh or compaction published first");
}

TEST_P(VersionSegmentTest, VersionGuardTransitionsAndAdoption) {
  table("t", true);
  const auto scope = RowTenantScope::no_tenant();
  ASSERT_TRUE(versions().begin_version("t", std::nullopt, "w1", now_stamp(), kLease, scope));
  const VersionGuardKey mine{"t", "w1", 0, scope};
  CatalogArgs renew;
  std::string value = lease_expiry_value(dialect(), kLease, renew);
  EXPECT_EQ(shown(versions().transition_building(mine, "lease_expires_at = " + value, renew)),
            "ok");
  // A live lease is not adopted; a lapsed one is, and the old writer has lost it.
  EXPECT_EQ(shown(versions().adopt_building("w2", "t", 0, kLease, scope)), "false");
  auto held = versions().list_reclaimable_building(true);
  auto free = versions().list_reclaimable_building(false);
  ASSERT_TRUE(held && free);
  EXPECT_EQ(held->size(), 1u);
  EXPECT_EQ(free->size(), 0u);
  run(fmt::format("UPDATE result_table_versions SET lease_expires_at = '{}'", kLapsed));
  // A writer whose lease lapsed but was not adopted still passes its guard.
  EXPECT_EQ(shown(versions().transition_building(mine, "lease_expires_at = " + value, renew)),
            "ok");
  run(fmt::format("UPDATE result_table_versions SET lease_expires_at = '{}'", kLapsed));
  EXPECT_EQ(shown(versions().adopt_building("w2", "t", 0, kLease, RowTenantScope::of(tenant_a()))),
            "false");
  EXPECT_EQ(shown(versions().adopt_building("w2", "t", 0, kLease, scope)), "true");
  EXPECT_EQ(
      shown(versions().publish_version(mine, std::nullopt, "id", 1, 0, now_stamp(), "[]", kLease)),
      "result table `t`: lease lost to another writer");
  EXPECT_EQ(
      shown(versions().mark_failed({"t", "w2", 0, RowTenantScope::of(tenant_b())}, now_stamp())),
      "result table `t` belongs to another tenant; the transition was refused");
  EXPECT_EQ(shown(versions().delete_version("t", 0, scope)), "false");  // building
  EXPECT_EQ(shown(versions().mark_failed({"t", "w2", 0, scope}, now_stamp())), "ok");
  EXPECT_EQ(shown(versions().mark_failed({"t", "w2", 0, scope}, now_stamp())),
            "result table `t` is already `failed`; the transition was superseded");
  EXPECT_EQ(shown(versions().delete_version("t", 0, scope)), "true");
  EXPECT_EQ(shown(versions().mark_failed({"t", "w2", 0, scope}, now_stamp())),
            "result table `t` is gone: no catalog row to transition");
}

TEST_P(VersionSegmentTest, SegmentsAreRecordedOnlyUnderTheWritersGuard) {
  table("t", false, tenant_a());
  const auto guard = BuildingRowRef::scoped_pair("t", "w1", tenant_a());
  // Tenant of the segment is the table's, even for an unscoped writer.
  auto unscoped = db::run_unscoped([&] {
    return segments().insert_segment(BuildingRowRef::unscoped_pair("t", "w1"), 9, "p9", 90);
  });
  EXPECT_EQ(shown(unscoped), "true");
  EXPECT_EQ(shown(segments(tenant_a()).insert_segment(guard, 10, "p10", 100)), "true");
  EXPECT_EQ(shown(segments(tenant_a()).insert_segment(guard, 1, "p1", 10)), "true");
  // A taken number answers false and leaves the row as it was.
  EXPECT_EQ(shown(segments(tenant_a()).insert_segment(guard, 10, "other", 5)), "false");
  EXPECT_EQ(column("SELECT index_path || ':' || row_count || ':' || tenant_id FROM index_segments "
                   "WHERE segment_id = 10"),
            std::vector<std::string>{"p10:100:" + tenant_a().to_string()});
  EXPECT_EQ(*segments().next_segment_id("t"), 10);
  EXPECT_EQ(*segments().next_segment_id("none"), std::nullopt);
  auto listed = segments().list_segments("t");
  ASSERT_TRUE(listed);
  std::vector<std::int32_t> ids;
  for (const auto& s : *listed) ids.push_back(s.segment_id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 9, 10}));

  struct Case {
    const char* name;
    const char* sql;
    BuildingRowRef guard;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"other tenant", "", BuildingRowRef::scoped_pair("t", "w1", tenant_b()),
       "result table `t` belongs to another tenant; the transition was refused"},
      {"writer-less guard on a live lease", "", BuildingRowRef::scoped_name("t", tenant_a()),
       "result table `t`: lease lost to another writer"},
      {"taken over", "UPDATE result_tables SET writer_id = 'w2'", guard,
       "result table `t`: lease lost to another writer"},
      {"finished", "UPDATE result_tables SET status = 'ready', writer_id = 'w1'", guard,
       "result table `t` is already `ready`; the transition was superseded"},
      {"deleted", "DELETE FROM result_tables", guard,
       "result table `t` is gone: no catalog row to transition"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (*k.sql) run(k.sql);
    EXPECT_EQ(shown(segments(tenant_a()).insert_segment(k.guard, 50, "p50", 1)), k.shown);
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM index_segments"), "0");  // gone with their table
}

TEST_P(VersionSegmentTest, VersionSegmentsAndDeletes) {
  table("t", true);
  table("g", false);
  const auto scope = RowTenantScope::no_tenant();
  ASSERT_TRUE(versions().begin_version("t", std::nullopt, "w1", now_stamp(), kLease, scope));
  const VersionGuardKey key{"t", "w1", 0, scope};
  EXPECT_EQ(shown(segments().insert_segment_for_version(key, 0, "v0s0", 4)), "true");
  EXPECT_EQ(shown(segments().insert_segment_for_version(key, 0, "again", 4)), "false");
  EXPECT_EQ(shown(segments().insert_segment_for_version({"t", "w9", 0, scope}, 1, "x", 1)),
            "result table `t`: lease lost to another writer");
  EXPECT_EQ(shown(segments().insert_segment_for_version(
                {"t", "w1", 0, RowTenantScope::of(tenant_a())}, 1, "x", 1)),
            "result table `t` belongs to another tenant; the transition was refused");
  EXPECT_EQ(shown(segments().insert_segment_for_version({"g", "w1", 0, scope}, 1, "x", 1)),
            "result table `g` is already `building`; the transition was superseded");
  EXPECT_EQ(shown(segments().insert_segment_for_version({"t", "w1", 7, scope}, 1, "x", 1)),
            "result table `t` is gone: no catalog row to transition");
  ASSERT_TRUE(segments().insert_segment(BuildingRowRef::scoped_pair("g", "w1", {}), 3, "g3", 1));

  auto of_version = segments().list_segments_for_version("t", 0);
  ASSERT_TRUE(of_version);
  ASSERT_EQ(of_version->size(), 1u);
  EXPECT_EQ((*of_version)[0].version, 0);
  EXPECT_TRUE(segments().list_unversioned_segments("t")->empty());
  EXPECT_EQ(segments().list_unversioned_segments("g")->size(), 1u);

  // A guard that lost its row deletes nothing; a tenant does not reach global rows.
  EXPECT_EQ(*segments().delete_segments(BuildingRowRef::scoped_pair("g", "w2", {})), 0u);
  EXPECT_EQ(*segments(tenant_a()).delete_version_segments("t", 0), 0u);
  EXPECT_EQ(*segments().delete_version_segments("t", 0), 1u);
  EXPECT_EQ(*segments().delete_segments(BuildingRowRef::scoped_pair("g", "w1", {})), 1u);
}

// On Postgres a guard that only reads its row locks nothing: a takeover
// committed between the guard and the insert must still stop the insert.
TEST_P(VersionSegmentTest, TakeoverBetweenGuardAndInsertIsLeaseLost) {
  if (!postgres()) GTEST_SKIP() << "SQLite serialises writers at BEGIN IMMEDIATE";
  table("t", false);
  table("r", true);
  ASSERT_TRUE(versions().begin_version("r", std::nullopt, "w1", now_stamp(), kLease,
                                       RowTenantScope::no_tenant()));
  Catalog other = place.open();
  // Committed from another connection on another thread while the writer's
  // transaction sits between its guard and its insert.
  auto takeover = [&](const std::string& sql) {
    auto r = std::async(std::launch::async, [&] {
               return other.transaction(false, CatalogIsolation::ReadCommitted,
                                        [&](CatalogConn& conn) { return conn.execute(sql); });
             }).get();
    EXPECT_TRUE(r && *r == 1) << sql << ": " << (r ? std::to_string(*r) : r.error().display());
  };
  SegmentRepo table_writer(
      tc(), [&] { takeover("UPDATE result_tables SET writer_id = 'w2' WHERE table_name = 't'"); });
  EXPECT_EQ(
      shown(table_writer.insert_segment(BuildingRowRef::scoped_pair("t", "w1", {}), 0, "p", 1)),
      "result table `t`: lease lost to another writer");
  SegmentRepo version_writer(tc(), [&] {
    takeover("UPDATE result_table_versions SET writer_id = 'w2' WHERE table_name = 'r'");
  });
  EXPECT_EQ(shown(version_writer.insert_segment_for_version(
                {"r", "w1", 0, RowTenantScope::no_tenant()}, 0, "p", 1)),
            "result table `r`: lease lost to another writer");
  EXPECT_EQ(one("SELECT COUNT(*) FROM index_segments"), "0");
  other.close();
}

// Two processes race to take over one lapsed building row with writer-less
// guards: exactly one wins each round, the other is told LeaseLost.
TEST_P(VersionSegmentTest, TwoProcessTakeoverRace) {
  if (!postgres()) GTEST_SKIP() << "one SQLite file has one process";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    run("DELETE FROM result_tables");
    table("t", false);
    run(fmt::format("UPDATE result_tables SET lease_expires_at = '{}'", kLapsed));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (const char* writer : {"p1", "p2"}) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        char byte;
        auto cat = place.try_open(1);
        if (!cat) _exit(3);
        ResultRepo repo(TenantCatalog(*cat, nullptr));
        if (read(go[0], &byte, 1) != 0) _exit(4);  // released when the parent closes
        CatalogArgs a;
        a.push(CatalogValue::text(writer));
        std::string value = lease_expiry_value(SqlDialect::Postgres, kLease, a);
        auto r = repo.transition_building(
            BuildingRowRef{"t", std::nullopt, false, RowTenantScope::unscoped()},
            fmt::format("writer_id = $1, lease_expires_at = {}", value), a);
        int code = r ? 0 : r.error().is<TavroError::LeaseLost>() ? 1 : 2;
        _exit(code);
      }
      kids.push_back(pid);
    }
    close(go[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(go[1]);
    std::vector<int> codes;
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 1}));
    auto w = one("SELECT writer_id FROM result_tables");
    EXPECT_TRUE(w == "p1" || w == "p2") << w;
  }
}

}  // namespace
}  // namespace tavro::catalog
