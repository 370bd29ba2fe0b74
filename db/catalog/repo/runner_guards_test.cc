// The retrying transaction runner and the tenant clauses and row guards of
// the repositories, on both backends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/repo/row_guards.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::kStamp;
using testing::RepoTest;
using testing::tenant_a;
using testing::tenant_b;

class RunnerTest : public RepoTest {};
INSTANTIATE_TEST_SUITE_P(Both, RunnerTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(RunnerTest, RetryingEntryRunsReadWriteSerializable) {
  run("CREATE TABLE t (k TEXT PRIMARY KEY)");
  auto r = c().transaction_with_retry([&](CatalogConn& conn) -> BResult<std::string> {
    auto n = conn.execute("INSERT INTO t (k) VALUES ('x')");
    if (!n) return bfail(n.error());
    if (conn.dialect() == SqlDialect::Sqlite) return std::string("serializable");
    auto set = conn.query("SELECT current_setting('transaction_isolation') AS iso");
    if (!set) return bfail(set.error());
    return CatalogRow(*set, 0).get_string("iso");
  });
  ASSERT_OK(r);
  EXPECT_EQ(*r, "serializable");
  EXPECT_EQ(column("SELECT k FROM t"), std::vector<std::string>{"x"});
}

// Only the attempt that commits leaves its writes: the failed attempts were
// rolled back, and each attempt built its statements afresh.
TEST_P(RunnerTest, RetriedAttemptsLeaveOnlyTheCommittedAttemptsWrites) {
  run("CREATE TABLE t (k BIGINT NOT NULL)");
  int attempts = 0;
  auto r = c().transaction_with_retry([&](CatalogConn& conn) -> BResult<int> {
    ++attempts;
    CatalogArgs a;
    a.push(CatalogValue::integer(attempts));
    auto n = conn.execute("INSERT INTO t (k) VALUES ($1)", a);
    if (!n) return bfail(n.error());
    if (attempts < 3) return bfail(BackendError::Retry{"forced"});
    return attempts;
  });
  ASSERT_OK(r);
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(column("SELECT k FROM t"), std::vector<std::string>{"3"});
}

// A real serialization failure on Postgres: two writers read the same row
// before either writes; the loser is retried from begin and both increments
// land.
TEST_P(RunnerTest, RealSerializationFailureIsRetriedFromBegin) {
  if (!postgres()) GTEST_SKIP() << "SQLite serialises writers at BEGIN IMMEDIATE";
  run("CREATE TABLE counter (id TEXT PRIMARY KEY, n BIGINT NOT NULL)");
  run("INSERT INTO counter (id, n) VALUES ('x', 0)");
  std::latch both_read(2);
  std::atomic<int> calls{0};
  auto work = [&] {
    bool first = true;
    return c().transaction_with_retry([&](CatalogConn& conn) -> BResult<std::uint64_t> {
      ++calls;
      auto set = conn.query("SELECT n FROM counter WHERE id = 'x'");
      if (!set) return bfail(set.error());
      if (first) {
        first = false;
        both_read.arrive_and_wait();
      }
      auto n = CatalogRow(*set, 0).get_i64("n");
      if (!n) return bfail(n.error());
      CatalogArgs a;
      a.push(CatalogValue::integer(*n + 1));
      return conn.execute("UPDATE counter SET n = $1 WHERE id = 'x'", a);
    });
  };
  BResult<std::uint64_t> r1 = 0, r2 = 0;
  std::thread t1([&] { r1 = work(); });
  std::thread t2([&] { r2 = work(); });
  t1.join();
  t2.join();
  ASSERT_OK(r1);
  ASSERT_OK(r2);
  EXPECT_EQ(column("SELECT n FROM counter WHERE id = 'x'"), std::vector<std::string>{"2"});
  EXPECT_GE(calls.load(), 3);
}

// A step that begins a second transaction is refused at once instead of
// waiting for a connection its own transaction holds; the outer transaction
// still commits its work.
TEST_P(RunnerTest, BeginInsideAStepIsRefusedWithoutWaiting) {
  Catalog one = place.open(1);
  auto made = one.transaction(false, CatalogIsolation::ReadCommitted, [](CatalogConn& conn) {
    return conn.execute("CREATE TABLE t (k TEXT)");
  });
  ASSERT_TRUE(made);
  const auto start = std::chrono::steady_clock::now();
  auto r = one.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<std::uint64_t> {
        auto inner = one.transaction(true, CatalogIsolation::ReadCommitted,
                                     [](CatalogConn&) -> BResult<int> { return 1; });
        EXPECT_FALSE(inner);
        if (!inner) {
          EXPECT_TRUE(inner.error().is<BackendError::Execution>()) << inner.error().display();
        }
        auto pooled = one.query_on_pool("SELECT 1 AS one", {});
        EXPECT_FALSE(pooled);
        return conn.execute("INSERT INTO t (k) VALUES ('kept')");
      });
  ASSERT_OK(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto after = one.transaction(true, CatalogIsolation::ReadCommitted,
                               [](CatalogConn& conn) { return conn.query("SELECT k FROM t"); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rows.size(), 1u);
  one.close();
}

// The step's connection starts with no tenant; a step that records its
// caller's tenant is held to it by the tenant guard.
TEST_P(RunnerTest, StepsStartWithoutATenantAndKeepTheOneTheyRecord) {
  for (int i = 0; i < 2; ++i) {
    auto r = c().transaction(true, CatalogIsolation::ReadCommitted,
                             [&](CatalogConn& conn) -> BResult<void> {
                               EXPECT_FALSE(conn.tenant());
                               conn.set_tenant(tenant_a());
                               if (auto ok = ensure_tenant_matches(conn, tenant_a(), "t"); !ok)
                                 return ok;
                               auto other = ensure_tenant_matches(conn, tenant_b(), "t");
                               EXPECT_FALSE(other);
                               if (!other) {
                                 EXPECT_TRUE(other.error().is<BackendError::TenantMismatch>());
                               }
                               EXPECT_FALSE(ensure_tenant_matches(conn, std::nullopt, "t"));
                               return {};
                             });
    ASSERT_OK(r);
  }
}

// SQLite numbers $n by first appearance; arguments still fill the
// placeholder of their own number.
TEST_P(RunnerTest, PlaceholdersOutOfOrderBindByTheirNumber) {
  CatalogArgs a;
  a.push(CatalogValue::text("first"));
  a.push(CatalogValue::text("second"));
  a.push(CatalogValue::null(CatalogNullKind::Text));
  auto r = c().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return conn.query("SELECT $2 AS b, $1 AS a, CASE WHEN $3 IS NULL THEN $2 ELSE $1 END AS c", a);
  });
  ASSERT_OK(r);
  CatalogRow row(*r, 0);
  EXPECT_EQ(row.get_string("a").value(), "first");
  EXPECT_EQ(row.get_string("b").value(), "second");
  EXPECT_EQ(row.get_string("c").value(), "second");
}

// ---------------------------------------------------------------------------
// Fragment texts and their numbering.

TEST(RowGuardTextTest, PlaceholdersContinueFromTheArgumentList) {
  CatalogArgs a;
  for (int i = 0; i < 3; ++i) a.push(CatalogValue::integer(i));
  EXPECT_EQ(exact_tenant_clause(RowTenantScope::of(tenant_a()), "r.", a),
            " AND (r.tenant_id = $4 OR (r.tenant_id IS NULL AND $4 IS NULL))");
  EXPECT_EQ(a.len(), 4u);
  EXPECT_EQ(exact_tenant_clause(RowTenantScope::unscoped(), "", a), "");
  EXPECT_EQ(a.len(), 4u);
  EXPECT_EQ(visible_tenant_clause(std::nullopt, a), " AND (tenant_id = $5 OR tenant_id IS NULL)");
  db::run_unscoped([&] { EXPECT_EQ(visible_tenant_clause(tenant_a(), a), ""); });
  EXPECT_EQ(a.len(), 5u);

  CatalogArgs h;
  h.push(CatalogValue::text("expiry"));
  BuildingRowRef ref = BuildingRowRef::scoped_pair("t", "w", tenant_a());
  ref.lease_held = true;
  EXPECT_EQ(building_row_guard(ref, SqlDialect::Postgres, h),
            "table_name = $2 AND status = 'building' AND writer_id = $3 AND (tenant_id = $4 OR "
            "(tenant_id IS NULL AND $4 IS NULL)) AND lease_expires_at IS NOT NULL");

  // Without a writer SQLite binds the current stamp for the lease-free test;
  // Postgres compares with the database clock and binds nothing for it.
  for (auto d : {SqlDialect::Sqlite, SqlDialect::Postgres}) {
    CatalogArgs n;
    building_row_guard(BuildingRowRef::scoped_name("t", std::nullopt), d, n);
    EXPECT_EQ(n.len(), d == SqlDialect::Sqlite ? 3u : 2u);
  }

  CatalogArgs v;
  EXPECT_EQ(version_guard_args(BuildingVersionRef::scoped_triple("t", 7, "w", std::nullopt), v),
            "table_name = $1 AND version = $2 AND status = 'building' AND writer_id = $3 AND "
            "(tenant_id = $4 OR (tenant_id IS NULL AND $4 IS NULL))");
  // A reference made inside unscoped work carries no tenant term, whatever
  // tenant it was given.
  db::run_unscoped([&] {
    EXPECT_EQ(BuildingRowRef::scoped_pair("t", "w", tenant_a()).scope, RowTenantScope::unscoped());
  });
}

// ---------------------------------------------------------------------------
// Clauses and guards against real rows.

class GuardTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    add_table("g", std::nullopt);
    add_table("a", tenant_a());
    add_table("b", tenant_b());
  }
  void add_table(const std::string& name, std::optional<TenantId> tenant,
                 std::optional<std::string> writer = "w1",
                 std::optional<std::string> lease = "9999-01-01T00:00:00.000000Z") {
    CatalogArgs a;
    a.push(CatalogValue::text(name));
    a.push(tenant_value(tenant));
    a.push(CatalogValue::opt_text(writer));
    a.push(CatalogValue::opt_text(lease));
    a.push(CatalogValue::text(kStamp));
    run("INSERT INTO result_tables (table_name, source_id, parquet_path, created_at, tenant_id, "
        "writer_id, lease_expires_at, status) VALUES ($1, 's', 'p', $5, $2, $3, $4, 'building')",
        a);
  }
  std::set<std::string> names(const std::string& where, const CatalogArgs& args) {
    auto v = column("SELECT table_name FROM result_tables WHERE table_name <> $1" + where, args);
    return {v.begin(), v.end()};
  }
};
INSTANTIATE_TEST_SUITE_P(Both, GuardTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(GuardTest, TenantClausesSeeTheirRows) {
  struct Case {
    const char* what;
    bool visible;  // visible clause, else exact
    std::optional<TenantId> tenant;
    bool unscoped;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"exact, no tenant", false, std::nullopt, false, {"g"}},
      {"exact, tenant A", false, tenant_a(), false, {"a"}},
      {"exact, unscoped", false, tenant_a(), true, {"a", "b", "g"}},
      {"visible, no tenant", true, std::nullopt, false, {"g"}},
      {"visible, tenant A", true, tenant_a(), false, {"a", "g"}},
      {"visible, tenant B", true, tenant_b(), false, {"b", "g"}},
      {"visible, unscoped", true, tenant_b(), true, {"a", "b", "g"}},
  };
  for (const auto& k : cases) {
    auto run_case = [&] {
      CatalogArgs a;
      a.push(CatalogValue::text("none"));
      std::string clause = k.visible ? visible_tenant_clause(k.tenant, a)
                                     : exact_tenant_clause(effective_tenant(k.tenant), "", a);
      EXPECT_EQ(names(clause, a), k.want) << k.what;
    };
    if (k.unscoped)
      db::run_unscoped(run_case);
    else
      run_case();
  }
}

TEST_P(GuardTest, BuildingRowGuardSeparatesWritersTenantsAndLeases) {
  add_table("free", tenant_a(), "w1", "2000-01-01T00:00:00.000000Z");
  add_table("unleased", tenant_a(), "w1", std::nullopt);
  struct Case {
    const char* what;
    BuildingRowRef ref;
    bool lease_held;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"own writer and tenant", BuildingRowRef::scoped_pair("a", "w1", tenant_a()), false, 1},
      {"other writer", BuildingRowRef::scoped_pair("a", "w2", tenant_a()), false, 0},
      {"other tenant", BuildingRowRef::scoped_pair("a", "w1", tenant_b()), false, 0},
      {"no tenant on a tenant's row", BuildingRowRef::scoped_pair("a", "w1", std::nullopt), false,
       0},
      {"no tenant on a global row", BuildingRowRef::scoped_pair("g", "w1", std::nullopt), false, 1},
      {"keeper, unscoped", BuildingRowRef::unscoped_pair("b", "w1"), false, 1},
      {"no writer, live lease", BuildingRowRef::scoped_name("a", tenant_a()), false, 0},
      {"no writer, lapsed lease", BuildingRowRef::scoped_name("free", tenant_a()), false, 1},
      {"no writer, no lease", BuildingRowRef::scoped_name("unleased", tenant_a()), false, 1},
      {"lease required but cleared", BuildingRowRef::scoped_pair("unleased", "w1", tenant_a()),
       true, 0},
      {"lease required and held", BuildingRowRef::scoped_pair("a", "w1", tenant_a()), true, 1},
  };
  for (auto k : cases) {
    k.ref.lease_held = k.lease_held;
    CatalogArgs a;
    a.push(CatalogValue::text("2030-01-01T00:00:00.000000Z"));
    std::string sql = "UPDATE result_tables SET completed_at = $1 WHERE " +
                      building_row_guard(k.ref, dialect(), a);
    EXPECT_EQ(run(sql, a), k.want) << k.what << ": " << sql;

    CatalogArgs e;
    std::string exists = "SELECT 1 AS one WHERE " + result_table_exists_guard(k.ref, dialect(), e);
    if (!k.lease_held) {
      EXPECT_EQ(column(exists, e).size(), static_cast<std::size_t>(k.want)) << k.what;
    }
  }
  // The exists guard does not look at the status.
  run("UPDATE result_tables SET status = 'ready' WHERE table_name = 'a'");
  CatalogArgs e;
  auto ref = BuildingRowRef::scoped_pair("a", "w1", tenant_a());
  EXPECT_EQ(
      column("SELECT 1 AS one WHERE " + result_table_exists_guard(ref, dialect(), e), e).size(),
      1u);
  CatalogArgs g;
  EXPECT_EQ(
      run("UPDATE result_tables SET row_count = 1 WHERE " + building_row_guard(ref, dialect(), g),
          g),
      0);
}

TEST_P(GuardTest, VersionGuardMatchesOnlyItsBuildingVersion) {
  CatalogArgs ins;
  ins.push(tenant_value(tenant_a()));
  ins.push(CatalogValue::text(kStamp));
  run("INSERT INTO result_table_versions (table_name, version, manifest_path, created_at, status, "
      "writer_id, tenant_id) VALUES ('a', 1, 'm', $2, 'building', 'w1', $1)",
      ins);
  struct Case {
    const char* what;
    BuildingVersionRef ref;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"own", BuildingVersionRef::scoped_triple("a", 1, "w1", tenant_a()), 1},
      {"other version", BuildingVersionRef::scoped_triple("a", 2, "w1", tenant_a()), 0},
      {"other writer", BuildingVersionRef::scoped_triple("a", 1, "w2", tenant_a()), 0},
      {"other tenant", BuildingVersionRef::scoped_triple("a", 1, "w1", tenant_b()), 0},
      {"no tenant", BuildingVersionRef::scoped_triple("a", 1, "w1", std::nullopt), 0},
  };
  for (const auto& k : cases) {
    CatalogArgs a;
    a.push(CatalogValue::text("2030-01-01T00:00:00.000000Z"));
    EXPECT_EQ(run("UPDATE result_table_versions SET completed_at = $1 WHERE " +
                      version_guard_args(k.ref, a),
                  a),
              k.want)
        << k.what;
  }
}

}  // namespace
}  // namespace tavro::catalog
