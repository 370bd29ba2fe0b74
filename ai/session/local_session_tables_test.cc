// The local session's result-table reads and evaluation reads, on both
// catalogs, as tenant A, tenant B and no tenant: every operation that names
// a table sees only the caller's own tables and the shared ones, whatever
// tenant the process has bound; and the verdicts of verification.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "ai/session/local_session.h"
#include "ai/session/testing/ai_session_fixture.h"
#include "base/hex.h"
#include "db/catalog/repo/eval_repo.h"
#include "db/catalog/repo/result_repo.h"
#include "db/store/manifest/object_keys.h"

namespace tavro::ai {
namespace {

namespace fs = std::filesystem;
using catalog::testing::Backend;
using catalog::testing::tenant_a;
using catalog::testing::tenant_b;
using testing::kA;
using testing::kB;
using testing::kNone;
using testing::who;

class LocalTablesTest : public testing::AiSessionFixture {
 protected:
  void make_table(const RequestContext& ctx, const std::string& sql) {
    auto made = ai_->execute_statement(ctx, sql);
    ASSERT_OK(made);
  }
  // The local file behind a table's object URL.
  fs::path file_of(const std::string& url) const {
    EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
    return fs::path(url.substr(std::string_view("file://").size()));
  }
  catalog::ResultTableRow row_of(const std::string& table) const {
    auto row = db::run_unscoped([&] {
      return catalog::ResultRepo(catalog::TenantCatalog(*catalog_, nullptr)).get_table(table);
    });
    EXPECT_TRUE(row) << row.error().display();
    return row ? *row : catalog::ResultTableRow{};
  }
  void add_segment(const std::string& table) {
    run(
        fmt::format("INSERT INTO index_segments (table_name, segment_id, index_path, created_at) "
                    "VALUES ('{0}', 0, 'file:///nowhere/{0}.s0.usearch', '{1}')",
                    table, catalog::testing::kStamp));
  }
};
INSTANTIATE_TEST_SUITE_P(Both, LocalTablesTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

bool not_found(const TavroError& e) {
  return e.kind() == TavroError::Kind::NotFound;
}

TEST_P(LocalTablesTest, EveryTableOperationSeesOnlyTheCallersOwnAndSharedTables) {
  open();
  make_table(kA, "CREATE TABLE a_t AS SELECT 1 AS x");
  make_table(kB, "CREATE TABLE b_t AS SELECT 2 AS x");
  make_table(kNone, "CREATE TABLE s_t AS SELECT 3 AS x");
  // Dependents of the shared table, one per caller.
  make_table(kA, "CREATE TABLE a_dep AS SELECT 4 AS x");
  make_table(kB, "CREATE TABLE b_dep AS SELECT 5 AS x");
  catalog::CatalogArgs anchors;
  anchors.push(catalog::CatalogValue::text(store::InputAnchor::list_to_json(
      {store::InputAnchor::unpinned_at_instant("s_t", catalog::testing::kStamp)})));
  run("UPDATE result_tables SET input_anchors_json = $1 WHERE table_name IN ('a_dep', 'b_dep')",
      anchors);
  for (const auto* t : {"a_t", "b_t", "s_t"}) add_segment(t);
  const auto evals = [&](const std::optional<TenantId>& t) {
    return catalog::EvalRepo(catalog::TenantCatalog(*catalog_, db::TenantBinding::make(t)));
  };
  ASSERT_OK(evals(tenant_a()).insert_per_query({{"run", "qa", "{}", "{\"m\":1}"}}));
  ASSERT_OK(evals(tenant_b()).insert_per_query({{"run", "qb", "{}", "{}"}}));
  ASSERT_OK(evals(std::nullopt).insert_per_query({{"run", "qs", "{}", "{}"}}));
  // The process's binding names B: no request may see B's tables through it.
  ai_->db_session().binding()->set(tenant_b());

  struct Case {
    RequestContext ctx;
    std::vector<std::string> visible;
    std::string dependents_of_shared;
    std::string per_query;
  };
  const Case cases[] = {
      {kA, {"a_t", "s_t"}, "a_dep", "qa,qs"},
      {kB, {"b_t", "s_t"}, "b_dep", "qb,qs"},
      {kNone, {"s_t"}, "", "qs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(who(c.ctx));
    for (const std::string table : {"a_t", "b_t", "s_t"}) {
      SCOPED_TRACE(table);
      const bool visible = std::find(c.visible.begin(), c.visible.end(), table) != c.visible.end();
      auto resolved = local().resolve_table(c.ctx, table);
      auto described = local().describe_table(c.ctx, table);
      auto derived = local().derives_from(c.ctx, table);
      auto verified = local().verify_materialization(c.ctx, table, std::nullopt);
      auto stale = local().staleness(c.ctx, table, "");
      auto segments = local().list_index_segments(c.ctx, table);
      ASSERT_OK(segments);
      if (visible) {
        ASSERT_OK(resolved);
        EXPECT_EQ(resolved->table_name, table);
        ASSERT_OK(described);
        EXPECT_EQ(described->definition_hash, row_of(table).definition_hash.value_or(""));
        EXPECT_OK(derived);
        ASSERT_OK(verified);
        EXPECT_EQ(*verified, MaterializationVerdict{MaterializationVerdict::Verified{}});
        EXPECT_OK(stale);
        EXPECT_EQ(segments->size(), 1u);
      } else {
        const std::pair<const char*, const TavroError*> refused[] = {
            {"resolve_table", resolved ? nullptr : &resolved.error()},
            {"describe_table", described ? nullptr : &described.error()},
            {"derives_from", derived ? nullptr : &derived.error()},
            {"verify_materialization", verified ? nullptr : &verified.error()},
            {"staleness", stale ? nullptr : &stale.error()},
        };
        for (const auto& [operation, e] : refused) {
          SCOPED_TRACE(operation);
          ASSERT_NE(e, nullptr) << "another tenant's table was answered";
          EXPECT_TRUE(not_found(*e)) << e->display();
          EXPECT_EQ(e->display(), fmt::format("result table `{}` not found", table));
        }
        EXPECT_TRUE(segments->empty());
      }
    }
    auto edges = local().derives_from(c.ctx, "s_t");
    ASSERT_OK(edges);
    std::string dependents;
    for (const auto& e : *edges) {
      EXPECT_EQ(e.input, "s_t");
      dependents += (dependents.empty() ? "" : ",") + e.dependent;
    }
    EXPECT_EQ(dependents, c.dependents_of_shared);
    auto rows = local().eval_per_query(c.ctx, "run");
    ASSERT_OK(rows);
    std::string queries;
    for (const auto& r : *rows) queries += (queries.empty() ? "" : ",") + r.query_id;
    EXPECT_EQ(queries, c.per_query);
  }
}

TEST_P(LocalTablesTest, VerificationReportsTheFirstCheckThatFails) {
  open();
  make_table(kA, "CREATE TABLE base AS SELECT * FROM range(4) r(x)");
  make_table(kA, "CREATE TABLE derived AS SELECT x * 2 AS y FROM tavro.base");
  make_table(kA, "CREATE TABLE rewritten AS SELECT 1 AS x");
  make_table(kA, "CREATE TABLE unrecorded AS SELECT 1 AS x");
  const auto verdict = [&](const std::string& table, std::optional<std::string> expected) {
    auto v = local().verify_materialization(kA, table, expected);
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : MaterializationVerdict{};
  };
  using V = MaterializationVerdict;
  const std::string recorded = row_of("base").definition_hash.value_or("");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(verdict("base", recorded), V{V::Verified{}});
  EXPECT_EQ(verdict("base", "other"), (V{V::Drift{"other", recorded}}));
  EXPECT_EQ(verdict("derived", std::nullopt), (V{V::Unpinned{{"tavro.base"}}}));

  // An object rewritten in place: the artifact check runs first, before the
  // definition check that would fail too.
  auto manifest = local().describe_table(kA, "rewritten");
  ASSERT_OK(manifest);
  std::ofstream(file_of(row_of("rewritten").parquet_path), std::ios::trunc) << "PAR1 changed";
  EXPECT_EQ(verdict("rewritten", "other"),
            (V{V::Drift{manifest->artifact, sha256_hex("PAR1 changed")}}));

  // Without its manifest, and without its Parquet object: nothing is read.
  const auto object = row_of("unrecorded").parquet_path;
  fs::remove(file_of(*store::swap_url_extension_text(object, store::kMaterializationSidecar)));
  fs::remove(file_of(object));
  EXPECT_EQ(verdict("unrecorded", std::nullopt), V{V::NoManifest{}});
  auto described = local().describe_table(kA, "unrecorded");
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().kind(), TavroError::Kind::MissingManifest);
}

TEST_P(LocalTablesTest, VerificationChecksTheCurrentVersionsObjects) {
  open();
  make_table(kA, "CREATE TABLE grown AS SELECT * FROM range(3) r(x)");
  make_table(kA, "INSERT INTO tavro.grown VALUES (10)");
  make_table(kA, "DELETE FROM tavro.grown WHERE x = 0");
  using V = MaterializationVerdict;
  auto before = local().verify_materialization(kA, "grown", std::nullopt);
  ASSERT_OK(before);
  EXPECT_EQ(*before, V{V::Verified{}});

  // An added fragment rewritten after the version was published.
  auto row = row_of("grown");
  ASSERT_TRUE(row.current_version);
  auto current = db::run_unscoped([&] { return ai_->store()->load_current_manifest(row); });
  ASSERT_OK(current);
  const auto& version = *std::get<store::CurrentTable::Versioned>(current->state).manifest;
  std::vector<fs::path> fragments;
  for (const auto& f : version.fragments)
    if (f.url != row.parquet_path) fragments.push_back(file_of(f.url));
  ASSERT_FALSE(fragments.empty());
  std::ofstream(fragments.front(), std::ios::trunc) << "PAR1 swapped";
  auto after = local().verify_materialization(kA, "grown", std::nullopt);
  ASSERT_OK(after);
  const auto* drift = std::get_if<V::Drift>(&after->value);
  ASSERT_NE(drift, nullptr);
  EXPECT_EQ(drift->found, sha256_hex("PAR1 swapped"));
}

TEST_P(LocalTablesTest, StalenessCountsAnotherTenantsInputAsMissing) {
  open();
  make_table(kB, "CREATE TABLE b_in AS SELECT 1 AS x");
  make_table(kA, "CREATE TABLE a_in AS SELECT 1 AS x");
  make_table(kA, "CREATE TABLE a_out AS SELECT 1 AS x");
  auto a_in = local().describe_table(kA, "a_in");
  ASSERT_OK(a_in);
  // a_out recorded both inputs by their digests when it was built.
  const std::vector<store::InputAnchor> anchors = {
      store::InputAnchor::result_digest("a_in", a_in->artifact),
      store::InputAnchor::result_digest("b_in", "whatever-b-had"),
  };
  catalog::CatalogArgs args;
  args.push(catalog::CatalogValue::text(store::InputAnchor::list_to_json(anchors)));
  run("UPDATE result_tables SET input_anchors_json = $1, definition_hash = 'd1' WHERE table_name "
      "= 'a_out'",
      args);
  using S = store::Staleness;
  using R = store::StaleReason;
  auto stale = local().staleness(kA, "a_out", "d2");
  ASSERT_OK(stale);
  EXPECT_EQ(*stale, (S{S::Stale{{R{R::DefinitionChanged{"d1", "d2"}}, R{R::InputGone{"b_in"}}}}}));
}

}  // namespace
}  // namespace tavro::ai
