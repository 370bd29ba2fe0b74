// The local session's source, topic, mutable-table, search and audit
// operations on both catalogs, called as tenant A, tenant B and no tenant,
// and the session's helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ai/session/session_sql.h"
#include "ai/session/testing/ai_session_fixture.h"
#include "db/catalog/repo/source_repo.h"
#include "db/index/placed/placed_index.h"
#include "db/source/source_registry.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/testing/store_test_env.h"

namespace tavro::ai {
namespace {

using catalog::testing::Backend;
using catalog::testing::tenant_a;
using catalog::testing::tenant_b;
using testing::kA;
using testing::kB;
using testing::kNone;
using testing::who;

class AiSessionOpsTest : public testing::AiSessionFixture {
 protected:
  // A CSV file below the source root; its URL.
  std::string write_csv(const std::string& name, const std::string& text) const {
    const auto path = data_dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  static catalog::SourceConnection csv(const std::string& url) {
    catalog::SourceConnection c;
    c.url = url;
    c.format = catalog::SourceFormat::Csv;
    return c;
  }
  Status add(const RequestContext& ctx, const std::string& id, const std::string& url) const {
    return local().add_source(ctx, id, catalog::SourceType::File, csv(url));
  }
  std::string client_rows(const RequestContext& ctx, const std::string& sql) const {
    auto conn = ai_->db_session().connect_client(ctx.tenant);
    if (!conn) return "ERROR: " + conn.error().display();
    return db::testing::rows(**conn, sql);
  }
};
INSTANTIATE_TEST_SUITE_P(Both, AiSessionOpsTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

std::string outcome(const Status& s) {
  return s ? "ok" : s.error().display();
}

template <typename T>
std::string ids_of(const std::vector<T>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.source_id);
  return fmt::format("{}", fmt::join(ids, ","));
}

TEST_P(AiSessionOpsTest, SourcesAreRegisteredListedAndRemovedByTheirOwnerOnly) {
  open();
  // The process's binding names A; a request for B or for no tenant must
  // never act as A through it.
  ai_->db_session().binding()->set(tenant_a());
  const std::string docs = write_csv("docs.csv", "id,body\nr1,fox\nr2,dog\n");
  const std::string common = write_csv("common.csv", "id,body\nc1,cat\n");
  const std::string outside = (dir_.path() / "outside.csv").string();
  std::ofstream(outside) << "id\nx\n";
  struct Step {
    RequestContext ctx;
    std::string id;
    std::string url;
    std::string want;  // "ok", a part of the error's text, or "*" for any error
  };
  const Step adds[] = {
      {kA, "docs", docs, "ok"},
      // The id is unique across tenants; B does not see A's row, so the
      // catalog's key refuses it.
      {kB, "docs", docs, "*"},
      {kNone, "common", common, "ok"},
      // Seen by A (shared): refused before anything is opened.
      {kA, "common", common, "Source error: common: Source already registered"},
      // Not under the source root, however it is spelled.
      {kA, "outside", outside, "source root"},
      {kA, "sneaky", (data_dir_ / ".." / "outside.csv").string(), "source root"},
      {kB, "missing", (data_dir_ / "missing.csv").string(), "*"},
  };
  for (const auto& s : adds) {
    auto r = add(s.ctx, s.id, s.url);
    if (s.want == "ok") {
      EXPECT_TRUE(r) << who(s.ctx) << " adds " << s.id << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << who(s.ctx) << " adds " << s.id;
      if (s.want != "*") {
        EXPECT_NE(r.error().display().find(s.want), std::string::npos)
            << who(s.ctx) << " adds " << s.id << ": " << r.error().display();
      }
    }
  }
  // A refused source leaves no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 2);

  struct Visible {
    RequestContext ctx;
    std::string listed;
    bool sees_docs;
    std::string docs_rows;  // a client's count of docs.public.docs, or "" when refused
  };
  const Visible visible[] = {
      {kA, "docs,common", true, "2"},
      {kB, "common", false, ""},
      {kNone, "common", false, ""},
  };
  for (const auto& v : visible) {
    SCOPED_TRACE(who(v.ctx));
    auto listed = local().list_sources(v.ctx);
    ASSERT_OK(listed);
    EXPECT_EQ(ids_of(*listed), v.listed);
    auto described = local().describe_source(v.ctx, "docs");
    ASSERT_OK(described);
    EXPECT_EQ(described->has_value(), v.sees_docs);
    auto resolved = ai_->resolve_source(v.ctx, "docs");
    EXPECT_EQ(resolved ? *resolved : resolved.error().display(),
              v.sees_docs ? "docs" : "source `docs` not found");
    auto rows = client_rows(v.ctx, "SELECT COUNT(*) FROM docs.public.docs");
    if (v.sees_docs) {
      EXPECT_EQ(rows, v.docs_rows);
    } else {
      EXPECT_NE(rows.find("ERROR"), std::string::npos) << rows;
    }
  }
  auto described = local().describe_source(kA, "docs");
  ASSERT_TRUE(described && *described);
  EXPECT_EQ((*described)->kind, catalog::SourceType::File);
  EXPECT_NE((*described)->options.find("docs.csv"), std::string::npos);

  const Step removes[] = {
      {kB, "docs", "", "source `docs` not found"},
      {kNone, "docs", "", "source `docs` not found"},
      // A tenant removing a shared source changes nothing.
      {kA, "common", "", "source `common` not found"},
      {kA, "absent", "", "source `absent` not found"},
      {kA, "docs", "", "ok"},
      {kA, "docs", "", "source `docs` not found"},
      {kNone, "common", "", "ok"},
  };
  for (const auto& s : removes) {
    auto r = local().remove_source(s.ctx, s.id);
    EXPECT_EQ(outcome(r), s.want) << who(s.ctx) << " removes " << s.id;
    if (s.id == "common" && s.ctx.tenant) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE source_id = 'common'"), 1);
      EXPECT_OK(ai_->resolve_source(kB, "common"));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 0);
  auto gone = ai_->resolve_source(kA, "docs");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), TavroError::Kind::NotFound);
}

TEST_P(AiSessionOpsTest, AnOpenBuildsEveryStoredSourceAndRequestsSeeOnlyTheirOwn) {
  const std::string docs = write_csv("docs.csv", "id,body\nr1,fox\n");
  {
    db::TenantScope scope(tenant_a());
    catalog::SourceRepo repo(catalog::TenantCatalog(*catalog_, db::TenantBinding::make()));
    ASSERT_OK(repo.insert_source("docs", catalog::SourceType::File, csv(docs)));
  }
  open();
  // Built by the open, which sees every tenant's source.
  ASSERT_TRUE(ai_->sources()->cached("docs"));
  EXPECT_EQ(*ai_->resolve_source(kA, "docs"), "docs");
  for (const auto& ctx : {kB, kNone}) {
    auto r = ai_->resolve_source(ctx, "docs");
    ASSERT_FALSE(r) << who(ctx);
    EXPECT_EQ(r.error().display(), "source `docs` not found") << who(ctx);
  }
}

TEST_P(AiSessionOpsTest, ConcurrentFirstResolutionsOfASourceBuildItOnce) {
  open();
  const std::string docs = write_csv("docs.csv", "id,body\nr1,fox\nr2,dog\n");
  {
    db::TenantScope scope(tenant_a());
    catalog::SourceRepo repo(catalog::TenantCatalog(*catalog_, db::TenantBinding::make()));
    ASSERT_OK(repo.insert_source("docs", catalog::SourceType::File, csv(docs)));
  }
  ASSERT_FALSE(ai_->sources()->cached("docs"));
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const source::CachedSource>> entries(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto r = ai_->sources()->resolve("docs", db::MutableScanTenancy{false, tenant_a()});
      if (r) entries[static_cast<std::size_t>(i)] = *r;
    });
  for (auto& t : threads) t.join();
  // One build: every caller holds the one entry it made.
  for (const auto& e : entries) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.get(), entries.front().get());
  }
  EXPECT_EQ(ai_->sources()->cached("docs").get(), entries.front().get());
}

TEST_P(AiSessionOpsTest, ASourceIsScopedByExactlyOneTenantColumn) {
  open();
  const std::string url = write_csv("orgs.csv", "id,org,tenant_id\nr1,o1,t1\n");
  struct Case {
    std::string id;
    std::optional<std::string> tenant_column;
    std::string want;
  };
  const Case cases[] = {
      {"by_org", "org",
       "Schema error: table \"by_org.public.orgs\" column \"org\": expected the one tenant column "
       "of "
       "every table of the source, got the table's own `tenant_id` column already scopes it"},
      {"by_nothing", "absent", "the tenant column `absent` is not a column of table `orgs`"},
      {"by_tenant", "tenant_id", "ok"},
      {"unscoped", std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    auto connection = csv(url);
    connection.tenant_column = c.tenant_column;
    auto r = local().add_source(kA, c.id, catalog::SourceType::File, connection);
    if (c.want == "ok") {
      EXPECT_TRUE(r) << c.id << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_NE(r.error().display().find(c.want), std::string::npos) << r.error().display();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 2) << "a refused source writes no row";
}

TEST(SourceOptionsMask, CredentialsAreMaskedAndTheRestKept) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":"postgres://u:pw@h:5432/db"})", R"({"url":"postgres://u:***@h:5432/db"})"},
      {R"({"url":"postgres://u@h/db"})", R"({"url":"postgres://u@h/db"})"},
      {R"({"url":"s3://b/p/a:b@c.csv"})", R"({"url":"s3://b/p/a:b@c.csv"})"},
      {R"({"cloud":{"kind":"s3","access_key_id":"AK","secret_access_key":"tavro-sealed:v1:x",)"
       R"("session_token":null}})",
       R"({"cloud":{"access_key_id":"AK","kind":"s3","secret_access_key":"***",)"
       R"("session_token":null}})"},
      {R"({"cloud":{"kind":"azure","account_key":"k","sas_token":"t","client_secret":"c"}})",
       R"({"cloud":{"account_key":"***","client_secret":"***","kind":"azure","sas_token":"***"}})"},
      {"not json", "not json"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mask_source_options(in), want) << in;
}

TEST_P(AiSessionOpsTest, TopicsAreRegisteredForTheCallerAndDroppedOnlyByTheirOwner) {
  open();
  auto no_topics = local().list_topics(kA);
  ASSERT_TRUE(no_topics);
  auto refused =
      local().register_topic(kA, "t", arrow::schema({arrow::field("x", arrow::int64())}));
  ASSERT_FALSE(refused) << "no topic services installed";
  ASSERT_TRUE(install_topics());

  const auto schema = arrow::schema({arrow::field("x", arrow::int64())});
  std::map<std::string, trigger::TopicId> ids;
  for (const auto& [ctx, name] :
       {std::pair{kA, "events"}, std::pair{kB, "events"}, std::pair{kNone, "shared"}}) {
    auto t = local().register_topic(ctx, name, schema);
    ASSERT_TRUE(t) << who(ctx) << ": " << t.error().display();
    EXPECT_EQ(t->tenant, ctx.tenant);
    ids[who(ctx) + "/" + name] = t->topic_id;
  }
  auto again = local().register_topic(kA, "events", schema);
  EXPECT_FALSE(again);

  auto listing = [&](const RequestContext& ctx) {
    auto listed = local().list_topics(ctx);
    if (!listed) return "ERROR: " + listed.error().display();
    std::vector<std::string> names;
    for (const auto& t : *listed)
      names.push_back(fmt::format("{}@{}", t.name, catalog::testing::tenant_label(t.tenant)));
    // Ordered by creation time, which one second may not tell apart.
    std::sort(names.begin(), names.end());
    return fmt::format("{}", fmt::join(names, ","));
  };
  const auto a = who(kA), b = who(kB), none = who(kNone);
  EXPECT_EQ(listing(kA), fmt::format("events@{},shared@{}", a, none));
  EXPECT_EQ(listing(kB), fmt::format("events@{},shared@{}", b, none));
  EXPECT_EQ(listing(kNone), fmt::format("shared@{}", none));

  struct Drop {
    RequestContext ctx;
    std::string topic;
    bool dropped;
  };
  const Drop drops[] = {
      {kA, b + "/events", false},     // another tenant's
      {kA, none + "/shared", false},  // shared: seen, not owned
      {kNone, a + "/events", false},   {kA, a + "/events", true},
      {kA, a + "/events", false},  // already gone
      {kNone, none + "/shared", true},
  };
  for (const auto& d : drops) {
    auto r = local().drop_topic(d.ctx, ids.at(d.topic));
    EXPECT_EQ(static_cast<bool>(r), d.dropped) << who(d.ctx) << " drops " << d.topic;
    if (!r) {
      EXPECT_TRUE(r.error().is<trigger::TriggerError::TopicNotFound>()) << r.error().display();
    }
  }
  EXPECT_EQ(listing(kA), "");
  EXPECT_EQ(listing(kB), fmt::format("events@{}", b));
}

TEST_P(AiSessionOpsTest, MutableTablesAreDroppedOnlyByTheirOwner) {
  open();
  auto definition = [](std::string id) {
    store::MutableTableDefinition d;
    d.id = std::move(id);
    d.schema = arrow::schema({arrow::field("id", arrow::int64(), false)});
    d.primary_key = {"id"};
    return d;
  };
  ASSERT_OK(local().create_mutable_table(kA, definition("notes")));
  ASSERT_OK(local().create_mutable_table(kNone, definition("shared_notes")));
  struct Drop {
    RequestContext ctx;
    std::string id;
    std::string want;
  };
  const Drop drops[] = {
      {kA, "shared_notes", "Mutable table error: mutable table not found: shared_notes"},
      {kB, "notes", "Mutable table error: mutable table not found: notes"},
      {kNone, "notes", "Mutable table error: mutable table not found: notes"},
      {kA, "absent", "Mutable table error: mutable table not found: absent"},
      {kA, "notes", "ok"},
      {kA, "notes", "Mutable table error: mutable table not found: notes"},
  };
  for (const auto& d : drops)
    EXPECT_EQ(outcome(local().drop_mutable_table(d.ctx, d.id)), d.want)
        << who(d.ctx) << " drops " << d.id;
  // The shared table A could not drop is still there and readable.
  EXPECT_EQ(client_rows(kA, "SELECT COUNT(*) FROM mutable.public.shared_notes"), "0");
  EXPECT_OK(local().drop_mutable_table(kNone, "shared_notes"));
  EXPECT_NE(client_rows(kA, "SELECT COUNT(*) FROM mutable.public.shared_notes").find("ERROR"),
            std::string::npos);
}

// The rows of result batches as "<_row_id>" in order.
std::string row_ids(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<std::string> ids;
  for (const auto& b : batches)
    for (std::int64_t i = 0; i < b.num_rows(); ++i)
      ids.emplace_back(b.column_by_name("_row_id").bytes(i));
  return fmt::format("{}", fmt::join(ids, ","));
}

std::vector<std::string> column_names(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<std::string> names;
  if (batches.empty()) return names;
  for (const auto& f : batches.front().schema()->fields()) names.push_back(f->name());
  return names;
}

class SessionSearchTest : public AiSessionOpsTest {
 protected:
  // Source "docs" of A: ten rows r0..r9 with a bucket (i % 3) and a body;
  // its embedding table "emb" (two wide, r<i> at angle i) and its lexical
  // table "lex" over the bodies, both A's own and keyed by id.
  void SetUp() override {
    AiSessionOpsTest::SetUp();
    if (HasFatalFailure()) return;
    open();
    std::string text = "id,bucket,body\n";
    for (int i = 0; i < 10; ++i)
      text += fmt::format("r{},{},{}\n", i, i % 3, i == 7 ? "quick fox" : i == 2 ? "fox" : "dog");
    ASSERT_OK(add(kA, "docs", write_csv("docs.csv", text)));
    db::TenantScope scope(tenant_a());
    std::vector<store::EmbeddingPair> rows;
    for (int i = 0; i < 10; ++i)
      rows.emplace_back(fmt::format("r{}", i),
                        std::vector<float>{std::cos(0.1f * i), std::sin(0.1f * i)});
    store::NewResultTable q;
    q.table_name = "emb";
    q.source_id = "docs";
    q.key_column = "id";
    q.dimensions = 2;
    ASSERT_OK(ai_->store()->write_table(q, 2, rows, store::testing::finish_inputs()));
    make_lexical("lex", text);
  }

  void make_lexical(const std::string& name, const std::string& csv_text) {
    std::vector<std::optional<std::string>> ids, texts;
    std::istringstream lines(csv_text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      ids.push_back(line.substr(0, line.find(',')));
      texts.push_back(line.substr(line.rfind(',') + 1));
    }
    write_lexical_table(name, "id", "body", ids, texts);
  }

  SessionSearchRequest vector_request(std::uint64_t k = 3) const {
    SessionSearchRequest r;
    r.query = {1.0f, 0.0f};
    r.source_id = "docs";
    r.k = k;
    return r;
  }
};
INSTANTIATE_TEST_SUITE_P(Both, SessionSearchTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(SessionSearchTest, AVectorSearchJoinsTheCallersSourceRows) {
  EXPECT_TRUE(ai_->placement());
  struct Case {
    RequestContext ctx;
    std::optional<std::string> filter;
    bool exact;
    std::string want;  // row ids in order, or a part of the error
  };
  const Case cases[] = {
      {kA, std::nullopt, false, "r0,r1,r2"},
      {kA, std::nullopt, true, "r0,r1,r2"},
      {kA, "bucket = 1", false, "r1,r4,r7"},
      {kA, "bucket = 1", true, "r1,r4,r7"},
      {kA, "bucket > 5", false, ""},
      // The filter is one expression over the source's rows, nothing more.
      {kA, "bucket = 1; DROP TABLE x", false, "ERROR"},
      {kA, "id IN (SELECT id FROM docs.public.docs)", false, "ERROR"},
      // Neither the table nor the source is theirs.
      {kB, std::nullopt, false, "ERROR"},
      {kNone, std::nullopt, false, "ERROR"},
  };
  for (const auto& c : cases) {
    auto r = vector_request();
    r.filter = c.filter;
    r.method.exact = c.exact;
    auto batches = local().search(c.ctx, r);
    const std::string got = batches ? row_ids(*batches) : "ERROR: " + batches.error().display();
    if (c.want == "ERROR") {
      EXPECT_EQ(got.rfind("ERROR", 0), 0u) << who(c.ctx) << " " << c.filter.value_or("") << got;
    } else {
      EXPECT_EQ(got, c.want) << who(c.ctx) << " " << c.filter.value_or("");
    }
  }
  auto batches = local().search(kA, vector_request());
  ASSERT_OK(batches);
  EXPECT_EQ(column_names(*batches),
            (std::vector<std::string>{"_row_id", "_source_id", "id", "bucket", "body",
                                      "retrieved_by", "annotated_by", "similarity"}));
  auto r = vector_request();
  r.select = {"body", "_row_id"};
  auto selected = local().search(kA, r);
  ASSERT_OK(selected);
  EXPECT_EQ(column_names(*selected), (std::vector<std::string>{"body", "_row_id", "retrieved_by",
                                                               "annotated_by", "similarity"}))
      << "the retrieving channel's columns follow, null where the plan dropped them";
  r.select = {"nope"};
  EXPECT_FALSE(local().search(kA, r));

  // A client's vector is checked before any table is looked up.
  auto bad = vector_request();
  bad.query = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  bad.source_id = "no such source";
  auto refused = local().search(kA, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::Schema) << refused.error().display();
  EXPECT_NE(refused.error().display().find("component 1 is NaN"), std::string::npos)
      << refused.error().display();
}

// A shared embedding table over A's source: B may see the table, but the
// rows it would be joined to are A's, and B never resolves A's source.
TEST_P(SessionSearchTest, ASharedTableNeverReachesAnotherTenantsSource) {
  {
    db::TenantScope scope(std::nullopt);
    store::NewResultTable q;
    q.table_name = "shared_emb";
    q.source_id = "docs";
    q.key_column = "id";
    q.dimensions = 2;
    ASSERT_OK(
        ai_->store()->write_table(q, 2, {{"r0", {1.0f, 0.0f}}}, store::testing::finish_inputs()));
  }
  auto r = vector_request();
  r.embedding_table = "shared_emb";
  for (const auto& ctx : {kB, kNone}) {
    auto batches = local().search(ctx, r);
    ASSERT_FALSE(batches) << who(ctx);
    EXPECT_EQ(batches.error().display(), "source `docs` not found") << who(ctx);
  }
  auto own = local().search(kA, r);
  ASSERT_OK(own);
  EXPECT_EQ(row_ids(*own), "r0");

  // The owner lists the tables derived from its source, its own and the
  // shared one; removing the source takes only its own with it.
  auto listed = local().describe_source(kA, "docs");
  ASSERT_TRUE(listed && *listed);
  std::vector<std::string> derived;
  for (const auto& t : (*listed)->derived_tables) derived.push_back(t.table_name);
  std::sort(derived.begin(), derived.end());
  EXPECT_EQ(derived, (std::vector<std::string>{"emb", "lex", "shared_emb"}));
  // Another tenant, or a caller without one, removing A's source is told it
  // is not found and takes nothing with it, not even the shared table it
  // can see.
  for (const auto& ctx : {kB, kNone}) {
    auto refused = local().remove_source(ctx, "docs");
    ASSERT_FALSE(refused) << who(ctx);
    EXPECT_EQ(refused.error().kind(), TavroError::Kind::NotFound) << who(ctx);
    EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE source_id = 'docs'"), 3) << who(ctx);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE source_id = 'docs'"), 1) << who(ctx);
  }
  ASSERT_OK(local().remove_source(kA, "docs"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE source_id = 'docs'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE table_name = 'shared_emb'"), 1);
  EXPECT_FALSE(local().search(kA, vector_request()));
}

TEST_P(SessionSearchTest, LexicalAndHybridSearchesMergeTheirEvidence) {
  SessionLexicalSearchRequest lexical;
  lexical.source_id = "docs";
  lexical.text = "fox";
  lexical.k = 5;
  auto hits = local().lexical_search(kA, lexical);
  ASSERT_OK(hits);
  EXPECT_EQ(row_ids(*hits), "r2,r7") << "the shorter document first";
  EXPECT_EQ(column_names(*hits),
            (std::vector<std::string>{"_row_id", "_source_id", "id", "bucket", "body",
                                      "retrieved_by", "annotated_by", "bm25_score", "bm25_rank"}));
  lexical.filter = "bucket = 1";
  auto filtered = local().lexical_search(kA, lexical);
  ASSERT_OK(filtered);
  EXPECT_EQ(row_ids(*filtered), "r7");
  for (const auto& ctx : {kB, kNone}) {
    auto refused = local().lexical_search(ctx, lexical);
    EXPECT_FALSE(refused) << who(ctx);
  }

  SessionHybridSearchRequest hybrid;
  hybrid.vector = vector_request(2);
  hybrid.text = "quick";
  auto both = local().hybrid_search(kA, hybrid);
  ASSERT_OK(both);
  // The vector hits by similarity, then the lexical-only hit by rank.
  EXPECT_EQ(row_ids(*both), "r0,r1,r7");
  EXPECT_EQ(
      column_names(*both),
      (std::vector<std::string>{"_row_id", "_source_id", "id", "bucket", "body", "retrieved_by",
                                "annotated_by", "similarity", "bm25_score", "bm25_rank"}));
  const auto& b = both->front();
  EXPECT_FALSE(b.column_by_name("similarity").is_null(0));
  EXPECT_TRUE(b.column_by_name("bm25_rank").is_null(0));
  const auto last = b.num_rows() - 1;
  EXPECT_TRUE(b.column_by_name("similarity").is_null(last));
  EXPECT_EQ(b.column_by_name("bm25_rank").value<std::int64_t>(last), 0);
  // A row both legs found is one row.
  hybrid.text = "fox";
  hybrid.vector.k = 3;
  auto overlap = local().hybrid_search(kA, hybrid);
  ASSERT_OK(overlap);
  EXPECT_EQ(row_ids(*overlap), "r0,r1,r2,r7");
  hybrid.vector.filter = "bucket = 1";
  auto narrowed = local().hybrid_search(kA, hybrid);
  ASSERT_OK(narrowed);
  EXPECT_EQ(row_ids(*narrowed), "r1,r4,r7");
  EXPECT_FALSE(local().hybrid_search(kB, hybrid));
}

audit::SearchAuditRecord audit_record(std::uint8_t n) {
  audit::SearchAuditRecord r;
  r.query_id[15] = n;
  r.model_id = "m";
  r.model_version = "v1";
  r.query_lineage = nlohmann::ordered_json::object();
  r.top_k_result_ids = {"r1"};
  r.retrieval_scores = {0.5f};
  r.executed_at = audit::Timestamp(std::chrono::microseconds(1'700'000'000'000'000LL + n));
  r.query_id[0] = 0x42;
  return r;
}

TEST_P(AiSessionOpsTest, AuditRecordsAreReadAndVerifiedForTheCallersTenantOnly) {
  open();
  // The process's binding names B; a request for no tenant must never read
  // or verify as B through it.
  ai_->db_session().binding()->set(tenant_b());
  ASSERT_TRUE(local().audit_log(kA, {audit_record(1), audit_record(2)}));
  ASSERT_TRUE(local().audit_log(kB, {audit_record(3)}));
  struct Case {
    RequestContext ctx;
    std::size_t recent;
    bool finds_1;
  };
  const Case cases[] = {{kA, 2, true}, {kB, 1, false}, {kNone, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(who(c.ctx));
    auto recent = local().audit_fetch_recent(c.ctx, 10);
    ASSERT_TRUE(recent) << recent.error().display();
    EXPECT_EQ(recent->size(), c.recent);
    for (const auto& r : *recent)
      EXPECT_EQ(r.tenant_id,
                c.ctx.tenant ? std::optional(c.ctx.tenant->to_string()) : std::nullopt);
    auto one = local().audit_fetch_by_query_id(c.ctx, audit_record(1).query_id);
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(one->has_value(), c.finds_1);
  }
  auto none = local().audit_fetch_recent(kA, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto newest = local().audit_fetch_recent(kA, 1);
  ASSERT_TRUE(newest && newest->size() == 1u);
  EXPECT_EQ(newest->front().query_id, audit_record(2).query_id);

  auto stored = local().audit_fetch_by_query_id(kA, audit_record(1).query_id);
  ASSERT_TRUE(stored && *stored);
  auto good = local().verify(kA, **stored);
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_TRUE(*good);
  EXPECT_FALSE(*local().verify(kB, **stored)) << "signed for A, not B";
  auto altered = **stored;
  altered.model_version = "v2";
  EXPECT_FALSE(*local().verify(kA, altered));
  auto no_tenant = local().verify(kNone, **stored);
  ASSERT_FALSE(no_tenant);
  EXPECT_TRUE(no_tenant.error().is<audit::AuditError::NoTenant>());
}

TEST(SessionSql, NamesAreQuotedAsOneIdentifierEach) {
  EXPECT_EQ(content_hash_projection_sql("docs", "pages", "id", {"title", "body"}),
            R"(SELECT "id", "title", "body", tavro_content_hash("title", "body") AS _content_hash )"
            R"(FROM "docs".public."pages")");
  EXPECT_EQ(content_hash_projection_sql("d\"x", "p", "k\"", {"a\"b"}),
            R"(SELECT "k""", "a""b", tavro_content_hash("a""b") AS _content_hash )"
            R"(FROM "d""x".public."p")");
  EXPECT_EQ(select_all_ordered_sql("scores"),
            R"(SELECT * FROM tavro."scores" ORDER BY _row_id, _ordinal)");
  EXPECT_EQ(select_all_ordered_sql("a\"b"),
            R"(SELECT * FROM tavro."a""b" ORDER BY _row_id, _ordinal)");
}

TEST_P(AiSessionOpsTest, LeaseTimingsAreCheckedLeaseFirst) {
  open();
  struct Case {
    std::uint64_t heartbeat, duration, idle_poll, sample;
    std::string want;
  };
  const Case cases[] = {
      {0, 30, 0, 5, "lease.heartbeat_secs must be > 0"},
      {15, 30, 1, 5, "must be strictly under half"},
      {14, 30, 0, 5, "worker.idle_poll_secs must be > 0 (a zero poll is a busy-loop)"},
      {14, 30, 1, 0, "worker.metrics_sample_secs must be >= 1 (a zero interval is a busy-loop)"},
      {14, 30, 2, 5, "ok"},
  };
  for (const auto& c : cases) {
    // The session reads the settings it was opened with, this object.
    config_->lease.heartbeat_secs = c.heartbeat;
    config_->lease.duration_secs = c.duration;
    config_->worker.idle_poll_secs = c.idle_poll;
    config_->worker.metrics_sample_secs = c.sample;
    auto timing = ai_->job_lease_timing();
    if (c.want == "ok") {
      ASSERT_OK(timing);
      EXPECT_EQ(timing->lease_duration, std::chrono::seconds(30));
      EXPECT_EQ(timing->heartbeat, std::chrono::seconds(14));
      EXPECT_EQ(timing->idle_poll, std::chrono::seconds(2));
    } else {
      ASSERT_FALSE(timing) << c.want;
      EXPECT_NE(timing.error().display().find(c.want), std::string::npos)
          << timing.error().display();
    }
  }
}

TEST_P(AiSessionOpsTest, TheCpuRecordsNoCudaOrdinal) {
  open();
  for (bool require_gpu : {false, true}) {
    config_->gpu.device = -1;
    config_->gpu.require_gpu = require_gpu;
    EXPECT_EQ(ai_->cuda_device_ordinal(), std::nullopt) << require_gpu;
  }
}

TEST_P(AiSessionOpsTest, ThePreloadFlagWakesItsWatchersOnEveryAssignment) {
  open();
  const auto start = ai_->preload_state();
  EXPECT_TRUE(start.done);
  std::thread watcher([&] {
    auto seen = ai_->wait_preload_change(start.version, std::chrono::seconds(30));
    EXPECT_FALSE(seen.done);
    EXPECT_EQ(seen.version, start.version + 1);
  });
  ai_->mark_preload_pending();
  watcher.join();
  ai_->mark_preload_done();
  ai_->mark_preload_done();
  const auto now = ai_->preload_state();
  EXPECT_TRUE(now.done);
  EXPECT_EQ(now.version, start.version + 3) << "an equal value still advances the version";
  const auto timed_out = ai_->wait_preload_change(now.version, std::chrono::milliseconds(10));
  EXPECT_EQ(timed_out.version, now.version);
}

}  // namespace
}  // namespace tavro::ai
