// The result-table repository on both backends: building rows and their
// guarded transitions, promotion with and without replacement, removal and
// lookup, each miss explained by the kind that says what moved.

#include "db/catalog/repo/result_repo.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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

class ResultRepoTest : public RepoTest {
 protected:
  // A repository whose session is bound to the tenant (or to none).
  ResultRepo repo(std::optional<TenantId> tenant = std::nullopt) const {
    return ResultRepo(TenantCatalog(c(), db::TenantBinding::make(tenant)));
  }
  BuildingTableSpec spec(const std::string& name, std::optional<std::string> writer = "w1") const {
    BuildingTableSpec s;
    s.table_name = name;
    s.source_id = "src";
    s.kind = ResultTableKind::Statement;
    s.parquet_path = fmt::format("file:///root/{}.parquet", name);
    s.created_at = now_stamp();
    s.writer_id = std::move(writer);
    s.lease = kLease;
    return s;
  }
  void begin(const BuildingTableSpec& s, std::optional<TenantId> tenant = std::nullopt) const {
    auto r = repo(tenant).begin_building(s);
    ASSERT_OK(r);
  }
  std::string one(const std::string& sql) const {
    auto v = column(sql);
    return v.empty() ? "<none>" : v.front();
  }
  void expire_lease(const std::string& name) const {
    run(
        fmt::format("UPDATE result_tables SET lease_expires_at = '2000-01-01T00:00:00.000000Z' "
                    "WHERE table_name = '{}'",
                    name));
  }
};
INSTANTIATE_TEST_SUITE_P(Both, ResultRepoTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(ResultRepoTest, BuildingRowLifecycle) {
  begin(spec("t"), tenant_a());
  EXPECT_EQ(one("SELECT status FROM result_tables WHERE table_name = 't'"), "building");
  EXPECT_EQ(one("SELECT tenant_id FROM result_tables WHERE table_name = 't'"),
            tenant_a().to_string());
  EXPECT_NE(one("SELECT lease_expires_at FROM result_tables WHERE table_name = 't'"), "<none>");

  auto guard = BuildingRowRef::scoped_pair("t", "w1", tenant_a());
  ASSERT_TRUE(repo(tenant_a()).heartbeat(guard, kLease));
  // A writer whose lease lapsed but was not taken over still passes its guard.
  expire_lease("t");
  ASSERT_TRUE(repo(tenant_a()).heartbeat(guard, kLease));

  ASSERT_TRUE(repo(tenant_a()).mark_failed(guard));
  EXPECT_EQ(column("SELECT status FROM result_tables"), std::vector<std::string>{"failed"});
  EXPECT_EQ(one("SELECT row_count FROM result_tables"), "0");
  EXPECT_EQ(one("SELECT writer_id FROM result_tables"), "w1");
  EXPECT_EQ(column("SELECT table_name FROM result_tables WHERE lease_expires_at IS NULL AND "
                   "completed_at IS NOT NULL"),
            std::vector<std::string>{"t"});
  auto again = repo(tenant_a()).mark_failed(guard);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "result table `t` is already `failed`; the transition was superseded");
}

// Each case puts one building row (tenant A, writer w1, live lease) into a
// state and runs one guarded transition; the miss must name what moved.
TEST_P(ResultRepoTest, GuardMissesAreClassified) {
  struct Case {
    const char* name;
    const char* setup;  // SQL run after the begin; may be empty
    std::optional<std::string> writer;
    RowTenantScope scope;
    bool heartbeat;        // heartbeat (lease required) rather than mark_failed
    const char* expected;  // display text, or "" for success
  };
  const RowTenantScope a = RowTenantScope::of(tenant_a());
  const std::vector<Case> cases = {
      {"deleted row", "DELETE FROM result_tables", "w1", a, false,
       "result table `t` is gone: no catalog row to transition"},
      {"other tenant", "", "w1", RowTenantScope::of(tenant_b()), false,
       "result table `t` belongs to another tenant; the transition was refused"},
      {"global guard on tenant row", "", "w1", RowTenantScope::no_tenant(), false,
       "result table `t` belongs to another tenant; the transition was refused"},
      {"unscoped guard", "", "w1", RowTenantScope::unscoped(), false, ""},
      {"taken over", "UPDATE result_tables SET writer_id = 'w2'", "w1", a, false,
       "result table `t`: lease lost to another writer"},
      {"writer-less guard on a live lease", "", std::nullopt, a, false,
       "result table `t`: lease lost to another writer"},
      {"writer-less guard on a lapsed lease",
       "UPDATE result_tables SET lease_expires_at = '2000-01-01T00:00:00.000000Z'", std::nullopt, a,
       false, ""},
      {"released lease, heartbeat", "UPDATE result_tables SET lease_expires_at = NULL", "w1", a,
       true, "result table `t` is already `building`; the transition was superseded"},
      {"ready row", "UPDATE result_tables SET status = 'ready'", "w1", a, false,
       "result table `t` is already `ready`; the transition was superseded"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run("DELETE FROM result_tables");
    begin(spec("t"), tenant_a());
    if (*k.setup) run(k.setup);
    BuildingRowRef guard{"t", k.writer, false, k.scope};
    auto r = k.heartbeat ? repo(tenant_a()).heartbeat(guard, kLease)
                         : repo(tenant_a()).mark_failed(guard);
    if (!*k.expected) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), k.expected);
    }
  }
}

TEST_P(ResultRepoTest, BeginWithoutLeaseAndWithAJobClaim) {
  auto s = spec("nolease");
  s.lease.reset();
  begin(s);
  EXPECT_EQ(one("SELECT COUNT(*) FROM result_tables WHERE lease_expires_at IS NULL AND tenant_id "
                "IS NULL"),
            "1");
  auto hb = repo().heartbeat(BuildingRowRef::scoped_pair("nolease", "w1", std::nullopt), kLease);
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hb.error().is<TavroError::CasFailed>());

  run("INSERT INTO jobs (job_id, kind, status, execution, spec, claimed_by, attempts, "
      "created_at, updated_at) VALUES ('j1', 'embedding', 'running', 'queued', '{}', 'me', 2, "
      "'2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z')");
  struct Case {
    const char* table;
    std::uint32_t attempts;
    bool ok;
  };
  // A stale attempt count, then the current one, then a second table for the
  // same attempt (the job already records one).
  for (const Case& k :
       {Case{"t_stale", 1, false}, Case{"t_ok", 2, true}, Case{"t_dup", 2, false}}) {
    SCOPED_TRACE(k.table);
    auto sp = spec(k.table);
    sp.job = JobAttemptRef{"j1", "me", k.attempts};
    auto r = repo().begin_building(sp);
    EXPECT_EQ(r.has_value(), k.ok);
    if (!k.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                "job `j1`: this attempt has been superseded; no result table was created");
    }
  }
  EXPECT_EQ(one("SELECT partial_result FROM jobs"), "t_ok");
  EXPECT_EQ(column("SELECT table_name FROM result_tables WHERE table_name LIKE 't_%' ORDER BY 1"),
            std::vector<std::string>{"t_ok"});
  // A taken name fails on the key and writes nothing.
  auto dup = repo().begin_building(spec("t_ok"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<TavroError::BackendDriver>());
}

TEST_P(ResultRepoTest, FinishPromotesAndReplacementTakesTheNameInOneCommit) {
  // The old table, ready, with a version and a segment.
  begin(spec("t"));
  ASSERT_TRUE(repo().finish_replacement("h0", "[]", 3, BuildingRowRef::scoped_pair("t", "w1", {})));
  run("INSERT INTO result_table_versions (table_name, version, status, manifest_path, created_at) "
      "VALUES ('t', 0, 'ready', 'm0', '2024-01-01T00:00:00.000000Z')");
  run("INSERT INTO index_segments (table_name, segment_id, index_path, created_at) VALUES ('t', 0, "
      "'file:///root/t.s0.usearch', '2024-01-01T00:00:00.000000Z')");
  // Its replacement, with a segment of its own.
  auto s = spec("t__new", "w2");
  s.replaces = "t";
  begin(s);
  run("INSERT INTO index_segments (table_name, segment_id, index_path, created_at) VALUES "
      "('t__new', 0, 'file:///root/t__new.s0.usearch', '2024-01-01T00:00:00.000000Z')");

  auto done = repo().finish_replacement("h1", "[{\"source\":\"s\"}]", 7,
                                        BuildingRowRef::scoped_pair("t__new", "w2", std::nullopt));
  ASSERT_OK(done);
  EXPECT_EQ(done->table_name, "t");
  ASSERT_TRUE(done->removed);
  EXPECT_EQ(done->removed->row.parquet_path, "file:///root/t.parquet");
  EXPECT_EQ(done->removed->index_paths, std::vector<std::string>{"file:///root/t.s0.usearch"});
  EXPECT_EQ(done->removed->versions, std::vector<std::int64_t>{0});
  EXPECT_FALSE(done->owner);
  EXPECT_EQ(column("SELECT table_name || ':' || status || ':' || row_count || ':' || "
                   "definition_hash FROM result_tables"),
            std::vector<std::string>{"t:ready:7:h1"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM result_tables WHERE replaces IS NULL"), "1");
  // The new row's segment followed it to its final name; the old ones went.
  EXPECT_EQ(column("SELECT table_name || ':' || index_path FROM index_segments"),
            std::vector<std::string>{"t:file:///root/t__new.s0.usearch"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM result_table_versions"), "0");

  // Finishing it again: no row under the building name any more.
  auto twice =
      repo().finish_replacement("h1", "[]", 7, BuildingRowRef::scoped_pair("t__new", "w2", {}));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<TavroError::RowGone>());
}

TEST_P(ResultRepoTest, FinishRefusals) {
  struct Case {
    const char* name;
    bool old_exists;  // a table "old" built by another writer under a live lease
    std::optional<TenantId> old_owner;
    const char* sql;  // run after both begins
    std::int64_t rows;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"replaced table built under a live lease", true, std::nullopt, "", 1,
       "result table `old` is already `building`; the transition was superseded"},
      {"replaced table of another tenant", true, tenant_b(),
       "UPDATE result_tables SET status = 'ready' WHERE table_name = 'old'", 1,
       "result table `old` belongs to another tenant; the transition was refused"},
      {"taken over", false, std::nullopt,
       "UPDATE result_tables SET writer_id = 'w9' WHERE table_name = 'new'", 1,
       "result table `new`: lease lost to another writer"},
      {"row count past the 32-bit column", false, std::nullopt, "", std::int64_t{INT32_MAX} + 1,
       "Catalog error: result table `new`: a row count of 2147483648 cannot be recorded (the "
       "catalog keeps at most 2147483647 rows per table); the table was not promoted"},
      {"negative row count", false, std::nullopt, "", -1,
       "Catalog error: result table `new`: a row count of -1 cannot be recorded (the catalog "
       "keeps at most 2147483647 rows per table); the table was not promoted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run("DELETE FROM result_tables");
    auto s = spec("new");
    s.replaces = "old";
    begin(s);
    if (k.old_exists) begin(spec("old", "other"), k.old_owner);
    if (*k.sql) run(k.sql);
    auto r = repo().finish_replacement("h", "[]", k.rows,
                                       BuildingRowRef::scoped_pair("new", "w1", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), k.expected);
    // Nothing moved: the building row is still building under its own name.
    EXPECT_EQ(one("SELECT status FROM result_tables WHERE table_name = 'new'"), "building");
  }
}

// Recovery promoted a replacement (giving it the replaced name) while its
// writer was finishing: the writer is told the table is ready under its final
// name, not that it is gone.
TEST_P(ResultRepoTest, ReplacementPromotedByRecoveryIsReadyNotGone) {
  begin(spec("old"));
  ASSERT_TRUE(
      repo().finish_replacement("h", "[]", 1, BuildingRowRef::scoped_pair("old", "w1", {})));
  auto s = spec("new", "w1");
  s.replaces = "old";
  begin(s);
  // Recovery's promotion, run between the writer's heartbeat and its own.
  expire_lease("new");
  auto rec = db::run_unscoped([&] {
    return repo().finish_replacement(
        "h", "[]", 1, BuildingRowRef{"new", std::nullopt, false, RowTenantScope::unscoped()});
  });
  ASSERT_OK(rec);
  const BegunAs begun{"old", s.parquet_path};
  auto r =
      repo().finish_replacement("h", "[]", 1, BuildingRowRef::scoped_pair("new", "w1", {}), begun);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<TavroError::CasFailed>()) << r.error().display();
  EXPECT_EQ(r.error().display(),
            "result table `old` is already `ready`; the transition was superseded");

  // A different table that took the name meanwhile is no such case.
  auto s2 = spec("new2", "w1");
  s2.replaces = "gone";
  begin(s2);
  run("DELETE FROM result_tables WHERE table_name = 'new2'");
  begin(spec("gone"));
  run("UPDATE result_tables SET status = 'ready' WHERE table_name = 'gone'");
  auto r2 = repo().finish_replacement("h", "[]", 1, BuildingRowRef::scoped_pair("new2", "w1", {}),
                                      BegunAs{"gone", s2.parquet_path});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is<TavroError::RowGone>());
}

TEST_P(ResultRepoTest, RemoveTable) {
  struct Case {
    const char* name;
    const char* setup;
    std::optional<TenantId> owner;
    std::optional<TenantId> caller;
    bool unscoped;
    const char* expected;  // "" when removed
  };
  const std::vector<Case> cases = {
      {"failed", "UPDATE result_tables SET status = 'failed'", std::nullopt, std::nullopt, false,
       ""},
      {"building, lapsed lease",
       "UPDATE result_tables SET lease_expires_at = '2000-01-01T00:00:00.000000Z'", std::nullopt,
       std::nullopt, false, ""},
      {"building, released lease", "UPDATE result_tables SET lease_expires_at = NULL", std::nullopt,
       std::nullopt, false, ""},
      {"building, live lease", "", std::nullopt, std::nullopt, false,
       "result table `t` is already `building`; the transition was superseded"},
      {"missing", "DELETE FROM result_tables", std::nullopt, std::nullopt, false,
       "result table `t` is gone: no catalog row to transition"},
      {"global table from a tenant", "UPDATE result_tables SET status = 'ready'", std::nullopt,
       tenant_a(), false, "result table `t` belongs to another tenant; the transition was refused"},
      {"global table, unscoped", "UPDATE result_tables SET status = 'ready'", std::nullopt,
       tenant_a(), true, ""},
      {"own table", "UPDATE result_tables SET status = 'ready'", tenant_a(), tenant_a(), false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    run("DELETE FROM result_tables");
    begin(spec("t"), k.owner);
    run("INSERT INTO result_table_versions (table_name, version, status, manifest_path, "
        "created_at) VALUES ('t', 3, 'ready', 'm', '2024-01-01T00:00:00.000000Z')");
    if (*k.setup) run(k.setup);
    auto r = k.unscoped ? db::run_unscoped([&] { return repo(k.caller).remove_table("t"); })
                        : repo(k.caller).remove_table("t");
    if (*k.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), k.expected);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->row.table_name, "t");
      EXPECT_EQ(r->versions, std::vector<std::int64_t>{3});
      EXPECT_EQ(one("SELECT COUNT(*) FROM result_table_versions"), "0");
    }
  }
}

TEST_P(ResultRepoTest, FindTableSeesOwnAndGlobalRows) {
  begin(spec("mine"), tenant_a());
  begin(spec("global"));
  struct Case {
    const char* table;
    std::optional<TenantId> caller;
    bool unscoped;
    bool found;
  };
  for (const Case& k :
       {Case{"mine", tenant_a(), false, true}, Case{"mine", tenant_b(), false, false},
        Case{"mine", std::nullopt, false, false}, Case{"global", tenant_b(), false, true},
        Case{"global", std::nullopt, false, true}, Case{"mine", tenant_b(), true, true}}) {
    SCOPED_TRACE(
        fmt::format("{} for {} unscoped={}", k.table, testing::tenant_label(k.caller), k.unscoped));
    auto r = k.unscoped ? db::run_unscoped([&] { return repo(k.caller).find_table(k.table); })
                        : repo(k.caller).find_table(k.table);
    ASSERT_OK(r);
    EXPECT_EQ(r->has_value(), k.found);
  }
  auto missing = repo(tenant_b()).get_table("mine");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "result table `mine` not found");
}

TEST_P(ResultRepoTest, FailReadyTable) {
  begin(spec("t"), tenant_a());
  EXPECT_EQ(*repo(tenant_a()).fail_ready_table("t"), 0u);  // still building
  run("UPDATE result_tables SET status = 'ready'");
  EXPECT_EQ(*repo(tenant_b()).fail_ready_table("t"), 0u);
  EXPECT_EQ(*repo(tenant_a()).fail_ready_table("t"), 1u);
  EXPECT_EQ(one("SELECT status FROM result_tables"), "failed");
}

// Ready tables found by the sources their anchors name. The stored JSON
// escapes quotes and backslashes, so the pattern is built from the name as
// JSON writes it; LIKE wildcards in the name match only themselves.
TEST_P(ResultRepoTest, AnchorSourceLookupMatchesTheStoredJson) {
  struct Table {
    const char* name;
    const char* anchors_json;
  };
  for (const Table& t :
       {Table{"q", R"([{"source":"a\"b","anchor":"1","kind":"source_version"}])"},
        Table{"bs", R"([{"source":"c\\d","anchor":"1","kind":"source_version"}])"},
        Table{"under", R"([{"source":"a_b","anchor":"1","kind":"source_version"}])"},
        Table{"x", R"([{"source":"axb","anchor":"1","kind":"source_version"}])"},
        Table{"pct", R"([{"source":"50%","anchor":"1","kind":"source_version"}])"}}) {
    begin(spec(t.name));
    ASSERT_TRUE(repo().finish_replacement("h", t.anchors_json, 1,
                                          BuildingRowRef::scoped_pair(t.name, "w1", {})));
  }
  struct Case {
    const char* source;
    std::vector<std::string> found;
  };
  for (const Case& k : {Case{"a\"b", {"q"}}, Case{"c\\d", {"bs"}}, Case{"a_b", {"under"}},
                        Case{"axb", {"x"}}, Case{"50%", {"pct"}}, Case{"5%", {}}}) {
    SCOPED_TRACE(k.source);
    auto rows = repo().list_ready_by_anchor_source(k.source, std::nullopt);
    ASSERT_OK(rows);
    std::vector<std::string> names;
    for (const auto& r : *rows) names.push_back(r.table_name);
    EXPECT_EQ(names, k.found);
  }
  EXPECT_EQ(anchor_source_pattern("a\"b_%"), R"(%"source":"a\\"b\_\%"%)");
}

TEST_P(ResultRepoTest, LatestReadyEmbeddingTableAndSourceRemoval) {
  auto model_table = [&](const char* name, config::ModelTask task, const char* created) {
    auto s = spec(name);
    s.kind = ResultTableKind::Model;
    s.model_id = "m";
    s.task = task;
    s.created_at = created;
    begin(s);
  };
  model_table("e1", config::ModelTask::TextEmbedding, "2024-01-01T00:00:00.000000Z");
  model_table("e2", config::ModelTask::ImageEmbedding, "2024-01-02T00:00:00.000000Z");
  model_table("e3", config::ModelTask::TextEmbedding, "2024-01-02T00:00:00.000000Z");
  model_table("cls", config::ModelTask::Classification, "2024-01-03T00:00:00.000000Z");
  for (const char* t : {"e1", "e2", "cls"})
    ASSERT_TRUE(repo().finish_replacement("h", "[]", 1, BuildingRowRef::scoped_pair(t, "w1", {})));
  // e3 is still building: never chosen. Equal stamps: the greater name wins.
  auto best = repo().find_embedding_table("src", std::nullopt);
  ASSERT_OK(best);
  EXPECT_EQ(best->table_name, "e2");
  EXPECT_EQ(repo().find_embedding_table("src", std::string("cls"))->table_name, "cls");
  auto none = repo().find_embedding_table("other", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "source `other` has no ready embedding table; `generate_embeddings` builds one");

  // e3 is built under a live lease: the source's tables stay.
  auto busy = repo().delete_for_source("src");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(),
            "source `src` is busy: result table `e3` is being built under a live lease");
  EXPECT_EQ(one("SELECT COUNT(*) FROM result_tables"), "4");
  expire_lease("e3");
  auto gone = repo().delete_for_source("src");
  ASSERT_OK(gone);
  EXPECT_EQ(gone->size(), 4u);
}

}  // namespace
}  // namespace tavro::catalog
