// The AI session's open and the local session's model operations, on both
// catalogs, called as tenant A, tenant B and no tenant.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "ai/session/testing/ai_session_fixture.h"
#include "db/catalog/repo/jobs_repo.h"

namespace tavro::ai {
namespace {

using catalog::testing::Backend;
using catalog::testing::tenant_a;
using catalog::testing::tenant_b;
using testing::kA;
using testing::kB;
using testing::kNone;
using testing::who;

using AiSessionTest = testing::AiSessionFixture;
INSTANTIATE_TEST_SUITE_P(Both, AiSessionTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

std::string statuses(const std::vector<ModelInfo>& models) {
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.status);
  std::sort(ids.begin(), ids.end());
  return fmt::format("{}", fmt::join(ids, ","));
}

TEST_P(AiSessionTest, ModelReadsSeeTheCallersOwnRowsAndSharedOnes) {
  insert_model("g3", "m", 3, std::nullopt);
  insert_model("a1", "m", 1, tenant_a());
  insert_model("b1", "bm", 1, tenant_b());
  insert_model("s1", "s", 1, std::nullopt);
  open();
  // The process's binding names B; a request for A or for no tenant must
  // never see B's rows through it.
  ai_->db_session().binding()->set(tenant_b());
  struct Case {
    RequestContext ctx;
    std::string listed;
    std::string m;   // describe "m": the winning row, "-" for none
    std::string bm;  // describe "bm"
  };
  const Case cases[] = {
      {kA, "a1,g3,s1", "a1", "-"},
      {kB, "b1,g3,s1", "g3", "b1"},
      {kNone, "g3,s1", "g3", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(who(c.ctx));
    auto listed = local().list_models(c.ctx);
    ASSERT_OK(listed);
    EXPECT_EQ(statuses(*listed), c.listed);
    for (auto [name, want] : {std::pair{"m", c.m}, std::pair{"bm", c.bm}}) {
      auto d = local().describe_model(c.ctx, name);
      ASSERT_OK(d);
      EXPECT_EQ(*d ? (*d)->status : "-", want) << name;
    }
  }
  auto d = local().describe_model(kA, "m");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(**d, (ModelInfo{"m", "a1", ModelBackendKind::Local, config::ModelTask::TextEmbedding}));
  EXPECT_EQ(backend_label(ModelBackendKind::Local), "candle");
  EXPECT_EQ(backend_label(ModelBackendKind::Remote), "remote");
}

TEST_P(AiSessionTest, ModelDeletesOnlyTheCallersOwnUnreferencedRows) {
  insert_model("g3", "m", 3, std::nullopt);
  insert_model("a1", "m", 1, tenant_a());
  insert_model("s1", "s", 1, std::nullopt);
  insert_model("t1", "t", 1, std::nullopt);
  open();
  // Tenant A's queued job uses the shared model "t".
  {
    db::TenantScope scope(tenant_a());
    catalog::JobSubmission job;
    job.job_id = "j-a";
    job.kind = "embedding";
    job.spec = R"({"kind":"embedding"})";
    job.model_ref = "t1";
    ASSERT_OK(catalog::JobsRepo(catalog::TenantCatalog(*catalog_, db::TenantBinding::make()))
                  .submit_job(job));
  }
  struct Case {
    RequestContext ctx;
    std::string name;
    std::optional<std::uint32_t> version;
    bool if_exists;
    std::string want;  // "ok" or the error's display text
  };
  const Case cases[] = {
      // A tenant sees a shared row but never deletes it.
      {kA, "s", std::nullopt, false, "model `s` not found"},
      {kB, "m", std::nullopt, false, "model `m` not found"},
      // Another tenant's reference keeps a shared model alive.
      {kNone, "t", std::nullopt, false, "Model referenced: t: still referenced by jobs.model_ref"},
      {kNone, "absent", std::nullopt, false, "model `absent` not found"},
      {kNone, "absent", std::nullopt, true, "ok"},
      {kA, "m", 99, false, "model `m` not found"},
      {kA, "m", 4294967295u, false, "model `m` not found"},
      {kA, "m", 1, false, "ok"},
      {kNone, "s", std::nullopt, false, "ok"},
  };
  for (const auto& c : cases) {
    auto r = local().delete_model(c.ctx, c.name, c.version, c.if_exists);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.want) << who(c.ctx) << " deletes " << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 2);  // g3 and t1 stay
  auto d = local().describe_model(kA, "m");
  ASSERT_OK(d);
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->status, "g3");
}

TEST_P(AiSessionTest, OpenSettlesEarlierRunsAndAnnouncesThisInstance) {
  const std::string old = catalog::testing::stamp_ago(3600);
  run(
      fmt::format("INSERT INTO instances (instance_id, started_at, last_seen_at) VALUES "
                  "('gone', '{0}', '{0}')",
                  old));
  open();
  EXPECT_EQ(count("SELECT COUNT(*) FROM instances WHERE instance_id = 'gone'"), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM instances WHERE instance_id = '{}'",
                              ai_->instance_id())),
            1);
  EXPECT_EQ(ai_->instance_id().size(), 36u);
  EXPECT_EQ(ai_->instance_id()[14], '4');

  // A result table and a mutable table a client made survive into the next
  // open, for their own tenant only.
  {
    auto conn = ai_->db_session().connect_client(tenant_a());
    ASSERT_OK(conn);
    ASSERT_OK((*conn)->execute("CREATE TABLE kept AS SELECT 1 AS x"));
    store::MutableTableDefinition d;
    d.id = "kept_rows";
    d.schema = arrow::schema(
        {arrow::field("id", arrow::int64(), false), arrow::field("body", arrow::utf8())});
    d.primary_key = {"id"};
    ASSERT_OK(local().create_mutable_table(kA, d));
    ASSERT_OK((*conn)->execute("INSERT INTO mutable.public.kept_rows VALUES (7, 'row')"));
  }
  ai_->close();
  ai_.reset();
  open();
  auto a = ai_->db_session().connect(tenant_a());
  ASSERT_OK(a);
  EXPECT_EQ(db::testing::rows(**a, "SELECT x FROM tavro.kept"), "1");
  EXPECT_EQ(db::testing::rows(**a, "SELECT id, body FROM mutable.public.kept_rows"), "7|row");
  auto b = ai_->db_session().connect(tenant_b());
  ASSERT_OK(b);
  EXPECT_NE(db::testing::rows(**b, "SELECT x FROM tavro.kept").find("ERROR"), std::string::npos);
  EXPECT_EQ(db::testing::rows(**b, "SELECT id, body FROM mutable.public.kept_rows").find("7|row"),
            std::string::npos);
}

// The system's own statements run for the request's tenant only, store
// statements through the result store.
TEST_P(AiSessionTest, StatementsRunForTheRequestsTenant) {
  open();
  ai_->db_session().binding()->set(tenant_b());
  auto rows_of = [&](const RequestContext& ctx, const std::string& sql) -> std::string {
    auto batches = ai_->execute_statement(ctx, sql);
    if (!batches) return "ERROR: " + batches.error().display();
    std::int64_t n = 0;
    for (const auto& b : *batches) n += b.num_rows();
    return std::to_string(n);
  };
  // A store statement answers one row, its count.
  ASSERT_EQ(rows_of(kA, "CREATE TABLE t AS SELECT * FROM range(5) r(x)"), "1");
  EXPECT_EQ(rows_of(kA, "SELECT * FROM tavro.t WHERE x >= 2"), "3");
  EXPECT_EQ(rows_of(kA, "SELECT * FROM tavro.t WHERE x > 100"), "0");
  EXPECT_EQ(rows_of(kB, "SELECT * FROM tavro.t").rfind("ERROR", 0), 0u);
  EXPECT_EQ(rows_of(kNone, "SELECT * FROM tavro.t").rfind("ERROR", 0), 0u);
  ASSERT_EQ(rows_of(kA, "DELETE FROM tavro.t WHERE x < 3").rfind("ERROR", 0), std::string::npos);
  EXPECT_EQ(rows_of(kA, "SELECT * FROM tavro.t"), "2");
}

TEST_P(AiSessionTest, OpenRefusesABadInferenceSetting) {
  config_->inference.partitions = 0;
  auto s = try_open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TavroError::Kind::Config);
  EXPECT_EQ(count("SELECT COUNT(*) FROM instances"), 0);
}

std::string channel_listing(const std::vector<catalog::EvidenceChannel>& channels) {
  std::string out;
  for (const auto& ch : channels) {
    out += fmt::format("{}@{}(", ch.name, ch.priority);
    for (const auto& col : ch.columns) out += col.name + " ";
    out += ") ";
  }
  return out;
}

TEST_P(AiSessionTest, ChannelsAreWrittenOnlyByTheirOwnerAndListedOwnFirst) {
  open();
  using T = ChannelColumnType;
  const auto ev = *ChannelId::from_text("ev");
  const auto nothing = *ChannelId::from_text("nothing");
  struct Step {
    RequestContext ctx;
    std::string what;
    std::function<Status()> call;
    std::string error;  // "" for success, else a part of the error's text
  };
  const LocalSession l = local();
  const Step steps[] = {
      {kA, "register",
       [&] {
         return l.register_channel(kA, ev, {{"x", T::Int32}}, 5);
       },
       ""},
      {kA, "register again",
       [&] {
         return l.register_channel(kA, ev, {{"z", T::Int32}}, 5);
       },
       "channel 'ev': already exists"},
      {kB, "register",
       [&] {
         return l.register_channel(kB, ev, {{"b", T::Utf8}}, 5);
       },
       ""},
      {kNone, "register shared",
       [&] {
         return l.register_channel(kNone, ev, {{"s", T::Float64}}, 1);
       },
       ""},
      // Refused whole: "y" before the declared "x" is not added either.
      {kA, "add declared",
       [&] {
         return l.add_channel_columns(kA, ev, {{"y", T::Float32}, {"x", T::Int32}});
       },
       "column 'x' already declared"},
      {kA, "add other type",
       [&] {
         return l.add_channel_columns(kA, ev, {{"x", T::Utf8}});
       },
       "cannot redeclare"},
      {kB, "add unknown",
       [&] {
         return l.add_channel_columns(kB, nothing, {{"z", T::Int32}});
       },
       "channel 'nothing': not registered"},
      {kA, "add",
       [&] {
         return l.add_channel_columns(kA, ev, {{"y", T::Float32}});
       },
       ""},
  };
  for (const auto& step : steps) {
    auto r = step.call();
    if (step.error.empty()) {
      EXPECT_TRUE(r) << who(step.ctx) << " " << step.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << who(step.ctx) << " " << step.what;
      EXPECT_NE(r.error().display().find(step.error), std::string::npos)
          << who(step.ctx) << " " << step.what << ": " << r.error().display();
    }
  }
  // Beside the channels the catalog ships, each caller sees its own "ev"
  // in place of the shared one.
  const std::pair<RequestContext, std::string> listings[] = {
      {kA, "ev@5(x y ) "},
      {kB, "ev@5(b ) "},
      {kNone, "ev@1(s ) "},
  };
  for (const auto& [ctx, want] : listings) {
    auto listed = local().list_channels(ctx);
    ASSERT_OK(listed);
    std::erase_if(*listed, [](const auto& ch) { return ch.name != "ev"; });
    EXPECT_EQ(channel_listing(*listed), want) << who(ctx);
  }
}

TEST_P(AiSessionTest, MutableTablesBelongToTheRequestsTenant) {
  open();
  auto definition = [](std::string id, std::optional<TenantId> claimed) {
    store::MutableTableDefinition d;
    d.id = std::move(id);
    d.tenant = std::move(claimed);
    d.schema = arrow::schema(
        {arrow::field("id", arrow::int64(), false), arrow::field("body", arrow::utf8())});
    d.primary_key = {"id"};
    return d;
  };
  // The tenant a definition claims is replaced by the request's own.
  auto made = local().create_mutable_table(kA, definition("notes", tenant_b()));
  ASSERT_OK(made);
  EXPECT_EQ(*made, "notes");
  ASSERT_OK(local().create_mutable_table(kNone, definition("shared_notes", std::nullopt)));
  auto reserved = local().create_mutable_table(kA, definition("_tavro_search_audit", std::nullopt));
  ASSERT_FALSE(reserved);
  EXPECT_NE(reserved.error().display().find("reserved"), std::string::npos)
      << reserved.error().display();
  ASSERT_OK(local().create_mutable_table(kA, definition("tavro_search_audit", std::nullopt)));

  const std::pair<RequestContext, std::string> listings[] = {
      {kA, "notes,tavro_search_audit"},
      {kB, ""},
      {kNone, "shared_notes"},
  };
  for (const auto& [ctx, want] : listings) {
    auto listed = local().list_mutable_tables(ctx);
    ASSERT_OK(listed);
    std::vector<std::string> ids;
    for (const auto& d : *listed) ids.push_back(d->id);
    EXPECT_EQ(fmt::format("{}", fmt::join(ids, ",")), want) << who(ctx);
  }
  // A's table answers A, never B.
  auto a = ai_->db_session().connect_client(tenant_a());
  ASSERT_OK(a);
  ASSERT_OK((*a)->execute("INSERT INTO mutable.public.notes VALUES (1, 'mine')"));
  EXPECT_EQ(db::testing::rows(**a, "SELECT body FROM mutable.public.notes"), "mine");
  auto b = ai_->db_session().connect_client(tenant_b());
  ASSERT_OK(b);
  EXPECT_EQ(db::testing::rows(**b, "SELECT body FROM mutable.public.notes").rfind("ERROR", 0), 0u);
}

}  // namespace
}  // namespace tavro::ai
