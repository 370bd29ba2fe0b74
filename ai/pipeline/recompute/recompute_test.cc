// Recompute through the AI session: derived tables replayed by their own
// verbs give the contents they were built with (or their inputs' newer
// contents), a cascade replays every dependent in order and only those the
// caller can see, and the refusals carry their texts.

#include "ai/pipeline/recompute/recompute.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/pipeline/context/materialize.h"
#include "ai/pipeline/graph/testing/graph_fixture.h"
#include "ai/pipeline/recompute/testing/refusing_verbs.h"
#include "ai/pipeline/recompute/testing/statement_rows.h"
#include "base/quoting.h"

namespace tavro::pipeline::recompute {
namespace {

using ai::testing::kA;
using ai::testing::kB;
using ai::testing::kNone;
using ai::testing::tenant_a;
using Names = std::vector<std::string>;
using PD = store::ProducingDescriptor;

Names tables_of(const RecomputeReport& report) {
  Names out;
  for (const auto& e : report.recomputed) out.push_back(e.table);
  return out;
}

class RecomputeTest : public graph::testing::GraphFixture {
 protected:
  // SQL as a client sends it: through the gate, for the context's tenant.
  Status client(const ai::RequestContext& ctx, const std::string& sql) const {
    auto conn = ai_->db_session().connect_client(ctx.tenant);
    if (!conn) return fail(std::move(conn.error()));
    return (*conn)->execute(sql);
  }
  std::string rows(const ai::RequestContext& ctx, const std::string& sql) const {
    return testing::statement_rows(*ai_, ctx, sql);
  }
  std::string contents(const ai::RequestContext& ctx, const std::string& table) const {
    return rows(ctx, fmt::format("SELECT * FROM tavro.{} ORDER BY ALL", quote_ident(table)));
  }
  void write_source(const std::string& id, const std::string& query,
                    const std::optional<TenantId>& owner, bool add = true) const {
    ASSERT_OK(compute::testing::write_parquet(data_dir_ / id / "d.parquet", query));
    if (add) {
      ASSERT_OK(compute::testing::add_file_source(*catalog_, data_dir_, id, owner));
    }
  }
  // The environment LocalSession::recompute builds, with verbs of the test's.
  RecomputeEnv env_with(std::shared_ptr<const ReplayVerbs> verbs,
                        const ai::RequestContext& ctx) const {
    return RecomputeEnv{catalog::TenantCatalog(*catalog_, db::TenantBinding::make(std::nullopt)),
                        ctx.tenant, ai_->store(), std::move(verbs)};
  }
};

TEST_P(RecomputeTest, StatementTablesReplayInPlaceAndACascadeSweepsInOrder) {
  write_source("nums", "SELECT * FROM (VALUES (1::BIGINT), (2)) t(v)", tenant_a());
  for (const char* sql :
       {"CREATE TABLE r AS SELECT v FROM nums.public.nums",
        "CREATE TABLE a AS SELECT v * 10 AS v FROM r", "CREATE TABLE b AS SELECT v + 1 AS v FROM r",
        "CREATE TABLE c AS SELECT v FROM a WHERE v > 10"})
    ASSERT_OK(client(kA, sql)) << sql;
  write_source("nums", "SELECT * FROM (VALUES (1::BIGINT), (2), (3)) t(v)", tenant_a(), false);

  // Alone: the table reads its source again; its dependents stay as they
  // were but are all reported, once each, in the walk's order.
  auto alone = local().recompute(kA, "r", false);
  ASSERT_OK(alone);
  ASSERT_EQ(alone->recomputed.size(), 1u);
  EXPECT_EQ(alone->recomputed[0], (RecomputedTable{std::nullopt, "r", "r"}));
  EXPECT_EQ(alone->dependents, (Names{"a", "c", "b"}));
  EXPECT_EQ(contents(kA, "r"), "1,2,3");
  EXPECT_EQ(contents(kA, "a"), "10,20");

  auto swept = local().recompute(kA, "r", true);
  ASSERT_OK(swept);
  EXPECT_EQ(tables_of(*swept), (Names{"r", "a", "b", "c"}));
  for (const auto& e : swept->recomputed) {
    EXPECT_EQ(e.produced, e.table) << "a statement table is replaced under its own name";
    EXPECT_EQ(e.outcome, std::nullopt);
  }
  EXPECT_EQ(swept->dependents, (Names{"a", "c", "b"}));
  EXPECT_EQ(contents(kA, "a"), "10,20,30");
  EXPECT_EQ(contents(kA, "b"), "2,3,4");
  EXPECT_EQ(contents(kA, "c"), "20,30");

  auto leaf = local().recompute(kA, "c", true);
  ASSERT_OK(leaf);
  EXPECT_EQ(tables_of(*leaf), (Names{"c"}));
  EXPECT_TRUE(leaf->dependents.empty());
  auto missing = local().recompute(kB, "r", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "result table `r` not found");
}

// Statements replayed through the given client, and the table named
// `victim` dropped as the one named `trigger` is replayed: a dependent gone
// between the walk and its turn.
class DroppingVerbs final : public testing::RefusingVerbs {
 public:
  using Client = std::function<Status(const std::string&)>;
  DroppingVerbs(Client client, std::string trigger, std::string victim)
      : client_(std::move(client)), trigger_(std::move(trigger)), victim_(std::move(victim)) {}
  Status run_client_statement(std::string_view sql) const override {
    if (sql.find(quote_ident(trigger_)) != std::string_view::npos)
      if (auto st = run("DROP TABLE " + quote_ident(victim_)); !st) return st;
    return run(std::string(sql));
  }
  mutable Names statements;

 private:
  Status run(const std::string& sql) const {
    statements.push_back(sql);
    return client_(sql);
  }
  Client client_;
  std::string trigger_, victim_;
};

TEST_P(RecomputeTest, ADependentGoneMidSweepEndsItAndEarlierReplaysStay) {
  for (const char* sql : {"CREATE TABLE r AS SELECT 1 AS v", "CREATE TABLE a AS SELECT v FROM r",
                          "CREATE TABLE b AS SELECT v FROM r"})
    ASSERT_OK(client(kA, sql)) << sql;
  auto verbs = std::make_shared<DroppingVerbs>(
      [this](const std::string& sql) { return client(kA, sql); }, "a", "b");
  auto row = local().resolve_table(kA, "r");
  ASSERT_OK(row);
  auto swept = ai::run_for_request(
      kA, [&] { return recompute_with_dependents(env_with(verbs, kA), *row, true); });
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().kind(), TavroError::Kind::Catalog);
  EXPECT_EQ(swept.error().display(),
            "Catalog error: recompute sweep: dependent table 'b' vanished mid-sweep");
  EXPECT_EQ(verbs->statements,
            (Names{R"(CREATE OR REPLACE TABLE "r" AS SELECT 1 AS v)", R"(DROP TABLE "b")",
                   R"(CREATE OR REPLACE TABLE "a" AS SELECT v FROM r)"}));
}

TEST_P(RecomputeTest, ACallThatEndsMidSweepStartsNoFurtherReplay) {
  for (const char* sql : {"CREATE TABLE r AS SELECT 1 AS v", "CREATE TABLE a AS SELECT v FROM r",
                          "CREATE TABLE b AS SELECT v FROM r"})
    ASSERT_OK(client(kA, sql)) << sql;
  std::stop_source caller;
  // The caller goes away while `a` is replayed.
  auto verbs = std::make_shared<DroppingVerbs>(
      [&](const std::string& sql) {
        if (sql.find(R"("a")") != std::string::npos) caller.request_stop();
        return client(kA, sql);
      },
      "none", "none");
  auto row = local().resolve_table(kA, "r");
  ASSERT_OK(row);
  RecomputeEnv env = env_with(verbs, kA);
  env.stop = caller.get_token();
  auto swept = recompute_with_dependents(env, *row, true);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().display(),
            "recompute sweep: the call ended before table 'b' was recomputed");
  EXPECT_EQ(verbs->statements, (Names{R"(CREATE OR REPLACE TABLE "r" AS SELECT 1 AS v)",
                                      R"(CREATE OR REPLACE TABLE "a" AS SELECT v FROM r)"}));
}

TEST_P(RecomputeTest, AReplayedQueryPassesTodaysClientGate) {
  // Written by the system's own SQL, which the client gate does not see;
  // replayed as the client it recomputes for, the gate refuses it.
  ASSERT_OK(
      ai_->execute_statement(kA, "CREATE TABLE leak AS SELECT current_setting('threads') AS t"));
  const auto gate = ai_->db_session().check_client_statement(
      R"(CREATE OR REPLACE TABLE "leak" AS SELECT current_setting('threads') AS t)");
  ASSERT_FALSE(gate) << "the gate lets a settings read through";
  auto replayed = local().recompute(kA, "leak", false);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().display(), gate.error().display());
}

TEST_P(RecomputeTest, GraphTablesReplayToEqualContents) {
  write_embeddings("emb", graph::testing::clustered_rows(40, 8));
  job::NeighborGraph ng;
  ng.source_id = "src";
  ng.embedding_table = "emb";
  ng.params.k = 3;
  ng.params.min_similarity = 0.25f;
  auto graph = local().build_neighbor_graph(kNone, ng);
  ASSERT_OK(graph);
  const std::string edges = graph->row.table_name;

  job::Propagate p;
  p.request.source_id = "src";
  p.request.embedding_table = "emb";
  p.request.edge_source = {job::NeighborGraphEdges{edges}};
  p.request.hops = 5;
  p.request.hop_cap = 5;
  p.request.alpha = 0.2;
  p.request.weighting = job::EdgeWeighting::DegreeNormalized;
  auto propagated = local().propagate_embeddings(kNone, p);
  ASSERT_OK(propagated);

  // Ten weights read nine hops: past the default cap of eight.
  job::GraphStructure s;
  s.request = structure_request_with_defaults("src", {job::NeighborGraphEdges{edges}});
  s.request.weights = {1, 0.5, 0.25, 0, 0, 0, 0, 0, 0, 2};
  s.request.hop_cap = 9;
  s.request.dimensions = 8;
  s.request.seed = 3;
  auto structure = local().generate_structure_embeddings(kNone, s);
  ASSERT_OK(structure);

  for (const auto& table : {edges, propagated->row.table_name, structure->row.table_name}) {
    SCOPED_TRACE(table);
    auto again = local().recompute(kNone, table, false);
    ASSERT_OK(again);
    ASSERT_EQ(again->recomputed.size(), 1u);
    const auto& e = again->recomputed[0];
    EXPECT_EQ(e.table, table);
    EXPECT_NE(e.produced, table) << "a replay bypasses the cache";
    EXPECT_EQ(e.outcome, job::CacheOutcome::computed());
    const std::string before = contents(kNone, table);
    EXPECT_NE(before.find('|'), std::string::npos) << before;
    EXPECT_EQ(contents(kNone, e.produced), before);
  }
}

TEST_P(RecomputeTest, AContextSetTableReplaysToEqualContents) {
  write_embeddings("emb", graph::testing::clustered_rows(30, 4));
  // The source the table's keys come from; only its key column is read.
  write_source("src", "SELECT 'c00000' AS id", std::nullopt);
  context::ContextSetRequest request;
  request.candidate_source = {context::ContextCandidateSource::Ann{3}};
  request.source_id = "src";
  request.embedding_table = "emb";
  request.aggregator = context::SetAggregator::Max;
  const context::ContextEnv env{ai_->compute_context().config,
                                ai_->db_session_handle(),
                                ai_->store(),
                                ai_->placement(),
                                {},
                                {}};
  auto table = context::materialize_context(env, request, 4, std::string("id"));
  ASSERT_OK(table);
  auto again = local().recompute(kNone, table->table_name, false);
  ASSERT_OK(again);
  ASSERT_EQ(again->recomputed.size(), 1u);
  const auto& e = again->recomputed[0];
  EXPECT_NE(e.produced, table->table_name);
  EXPECT_EQ(e.outcome, job::CacheOutcome::computed());
  const auto vectors = [&](const std::string& t) {
    return rows(kNone, fmt::format("SELECT _row_id, vector FROM tavro.{} ORDER BY _row_id",
                                   quote_ident(t)));
  };
  const std::string before = vectors(table->table_name);
  EXPECT_EQ(std::count(before.begin(), before.end(), '|'), 30) << before;
  EXPECT_EQ(vectors(e.produced), before);
  auto row = local().resolve_table(kNone, e.produced);
  ASSERT_OK(row);
  EXPECT_EQ(row->key_column, "id");
}

TEST_P(RecomputeTest, LexicalAndAsofTablesReplayToEqualContents) {
  write_source("docs",
               "SELECT * FROM (VALUES (1::BIGINT, 'alpha beta'), (2, 'beta gamma'), (3, NULL)) "
               "t(id, title)",
               tenant_a());
  write_source("ticks",
               "SELECT * FROM (VALUES ('a', 10::BIGINT, 1::BIGINT), ('a', 20, 2), ('b', 5, 3)) "
               "t(k, ts, sid)",
               tenant_a());
  write_source("quotes",
               "SELECT * FROM (VALUES ('a', 8::BIGINT, 1.5::DOUBLE, 1::BIGINT), ('a', 8, 1.75, 2), "
               "('a', 15, 2.5, 1), ('b', 6, 9.0, 1)) t(k, ts, price, seq)",
               tenant_a());
  auto lexical =
      local().build_lexical_index(kA, "docs", {{"title"}, "id", job::LexicalAnalyzer::Raw});
  ASSERT_OK(lexical);
  job::AsofJoinSpec spec;
  spec.left = {{"k"}, "ts"};
  spec.right = {{"k"}, "ts"};
  spec.tolerance = store::AsofTolerance{store::AsofTolerance::Kind::Steps, 6};
  spec.tie_break = {job::AsofTieBreak::Kind::ByColumnDesc, "seq"};
  spec.project = {"price"};
  auto joined = local().asof_join(kA, "ticks", "quotes", spec);
  ASSERT_OK(joined);
  EXPECT_EQ(contents(kA, joined->table_name), "a|10|1|1.75,a|20|2|2.5,b|5|3|NULL");

  for (const auto& table : {lexical->table_name, joined->table_name}) {
    SCOPED_TRACE(table);
    auto again = local().recompute(kA, table, false);
    ASSERT_OK(again);
    ASSERT_EQ(again->recomputed.size(), 1u);
    const auto& e = again->recomputed[0];
    EXPECT_NE(e.produced, table);
    EXPECT_EQ(e.outcome, std::nullopt);
    EXPECT_EQ(contents(kA, e.produced), contents(kA, table));
  }
}

TEST_P(RecomputeTest, ForeignProducersAndPinnedSourcesAreNotRecomputable) {
  store::NewResultTable q;
  q.table_name = "ext";
  q.source_id = "src";
  q.key_column = "id";
  q.dimensions = 2;
  ASSERT_OK(ai_->store()->write_table(
      q, 2, graph::testing::Rows{{"k1", {1.f, 0.f}}},
      store::FinishInputs{{store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
                          PD{PD::External{"vendor-batch", {{"run", "7"}}}},
                          store::materialization_env_host()}));
  ASSERT_OK(client(kNone, "CREATE TABLE ext_copy AS SELECT * FROM ext"));
  const std::string refusal =
      "table `ext` has no engine-recomputable producer and cannot be "
      "recomputed";
  for (bool cascade : {false, true}) {
    auto r = local().recompute(kNone, "ext", cascade);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TavroError::Kind::NotRecomputable);
    EXPECT_EQ(r.error().display(), refusal);
  }

  auto row = local().resolve_table(kNone, "ext");
  ASSERT_OK(row);
  const RecomputeEnv env = env_with(nullptr, kNone);
  struct Case {
    store::InputAnchor anchor;
    std::string refused;  // empty: re-resolved
  };
  const Case cases[] = {
      {{"src", "v1", store::AnchorKind::SourceVersion},
       "table `ext (pinned input anchor 'src' is an external source_version this engine cannot "
       "re-resolve)` has no engine-recomputable producer and cannot be recomputed"},
      {store::InputAnchor::result_digest("gone", "d"),
       "table `ext (pinned input anchor 'gone' no longer resolves: the relation is gone)` has no "
       "engine-recomputable producer and cannot be recomputed"},
      {store::InputAnchor::unpinned_at_instant("src", "2024-01-01T00:00:00Z"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anchor.source);
    auto r = reresolve_input_anchor(env, *row, c.anchor);
    if (c.refused.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.anchor);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.refused);
    }
  }
  // A table's anchor re-pins to that table's current content.
  auto copy = ai_->store()->load_current_manifest(*row);
  ASSERT_OK(copy);
  auto pinned = reresolve_input_anchor(env, *row, store::InputAnchor::result_digest("ext", "old"));
  ASSERT_OK(pinned);
  EXPECT_EQ(*pinned, store::InputAnchor::result_digest("ext", store::current_anchor_text(*copy)));
}

TEST_P(RecomputeTest, ASweepReplaysOnlyTheCallersDependents) {
  write_embeddings("emb", graph::testing::clustered_rows(12, 4));
  job::NeighborGraph ng;
  ng.source_id = "src";
  ng.embedding_table = "emb";
  ng.params.k = 2;
  auto graph = local().build_neighbor_graph(kNone, ng);
  ASSERT_OK(graph);
  const std::string shared = graph->row.table_name;
  ASSERT_OK(client(
      kA, fmt::format("CREATE TABLE a_edges AS SELECT src, dst FROM {}", quote_ident(shared))));
  ASSERT_OK(client(
      kB, fmt::format("CREATE TABLE b_edges AS SELECT src, dst FROM {}", quote_ident(shared))));
  struct Case {
    const ai::RequestContext* ctx;
    Names recomputed;
    Names dependents;
  };
  const Case cases[] = {
      {&kA, {shared, "a_edges"}, {"a_edges"}},
      {&kB, {shared, "b_edges"}, {"b_edges"}},
      {&kNone, {shared}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ai::testing::who(*c.ctx));
    auto swept = local().recompute(*c.ctx, shared, true);
    ASSERT_OK(swept);
    EXPECT_EQ(tables_of(*swept), c.recomputed);
    EXPECT_EQ(swept->dependents, c.dependents);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RecomputeTest, ::testing::Values(graph::testing::Backend::Sqlite));

}  // namespace
}  // namespace tavro::pipeline::recompute
