// The registries over both backends: evidence channels and evaluation runs,
// each seen by its own tenant, by other tenants and without a tenant.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/repo/channel_repo.h"
#include "db/catalog/repo/eval_repo.h"
#include "db/catalog/repo/mutable_rows.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/repo/topic_rows.h"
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
using T = ChannelColumnType;

class RegistryTest : public RepoTest {
 protected:
  TenantCatalog as(std::optional<TenantId> tenant) const {
    return TenantCatalog(c(), db::TenantBinding::make(tenant));
  }
  ChannelRepo channels(std::optional<TenantId> tenant) const { return ChannelRepo(as(tenant)); }
  EvalRepo evals(std::optional<TenantId> tenant) const { return EvalRepo(as(tenant)); }
  SourceRepo sources(std::optional<TenantId> tenant) const { return SourceRepo(as(tenant)); }
};
INSTANTIATE_TEST_SUITE_P(Both, RegistryTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

ChannelId id_of(const std::string& name) {
  return ChannelId::from_text(name).value();
}

std::string listing(const std::vector<EvidenceChannel>& list) {
  std::string out;
  for (const auto& ch : list) {
    out += fmt::format("{}({})[", ch.name, ch.priority);
    for (const auto& col : ch.columns) out += fmt::format("{}:{} ", col.name, to_string(col.type));
    out += "] ";
  }
  return out;
}

// Expects the ChannelCatalog error of the given kind.
template <typename Kind>
void expect_channel_error(const Result<void>& r, const std::string& what) {
  ASSERT_FALSE(r) << what;
  const auto* cc = r.error().template as<TavroError::ChannelCatalog>();
  ASSERT_NE(cc, nullptr) << what << ": " << r.error().display();
  EXPECT_TRUE(cc->error.template is<Kind>()) << what << ": " << r.error().display();
}

TEST_P(RegistryTest, ChannelsFollowTenantShadowing) {
  const std::string seeded =
      "vector(1)[similarity:Float32 ] inference(2)[inference_model:Utf8 inference_task:Utf8 "
      "inference_confidence:Float32 ] bm25(3)[";
  auto global = channels(std::nullopt).list_channels();
  ASSERT_OK(global);
  EXPECT_TRUE(listing(*global).starts_with(seeded)) << listing(*global);

  ASSERT_TRUE(channels(tenant_a())
                  .register_channel(id_of("vector"), 9, {{"a", T::Utf8}, {"b", T::Float64}}));
  ASSERT_TRUE(channels(tenant_a()).register_channel(id_of("mine"), 4, {}));

  auto for_a = channels(tenant_a()).list_channels();
  ASSERT_OK(for_a);
  const std::string a_list = listing(*for_a);
  EXPECT_TRUE(a_list.starts_with("inference(2)")) << a_list;
  EXPECT_NE(a_list.find("mine(4)[] vector(9)[a:Utf8 b:Float64 ] "), std::string::npos) << a_list;
  EXPECT_EQ(a_list.find("similarity"), std::string::npos) << a_list;

  auto for_b = channels(tenant_b()).list_channels();
  ASSERT_TRUE(for_b);
  EXPECT_EQ(listing(*for_b), listing(*global));
  EXPECT_EQ(listing(channels(std::nullopt).list_channels().value()), listing(*global));

  struct Case {
    const char* what;
    std::optional<TenantId> tenant;
    const char* name;
    std::optional<std::string> columns;  // none: not found
  };
  const std::vector<Case> cases = {
      {"own shadows global", tenant_a(), "vector", "a:Utf8 b:Float64 "},
      {"other tenant sees global", tenant_b(), "vector", "similarity:Float32 "},
      {"no tenant sees global", std::nullopt, "vector", "similarity:Float32 "},
      {"own only", tenant_a(), "mine", ""},
      {"another tenant's only", tenant_b(), "mine", std::nullopt},
      {"no tenant, tenant's only", std::nullopt, "mine", std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = channels(k.tenant).get_channel(k.name);
    ASSERT_OK(got) << k.what;
    if (!k.columns) {
      EXPECT_FALSE(*got) << k.what;
      continue;
    }
    ASSERT_TRUE(*got) << k.what;
    std::string cols;
    for (const auto& col : (*got)->columns)
      cols += fmt::format("{}:{} ", col.name, to_string(col.type));
    EXPECT_EQ(cols, *k.columns) << k.what;
  }
}

TEST_P(RegistryTest, RegisteringAnExistingChannelWritesNothing) {
  ASSERT_TRUE(channels(tenant_a()).register_channel(id_of("bm25"), 5, {{"x", T::Int32}}));
  expect_channel_error<ChannelCatalogError::AlreadyExists>(
      channels(tenant_a()).register_channel(id_of("bm25"), 5, {{"y", T::Int32}}), "again by A");
  expect_channel_error<ChannelCatalogError::AlreadyExists>(
      channels(std::nullopt).register_channel(id_of("bm25"), 5, {}), "global again");
  EXPECT_EQ(column("SELECT count(*) AS n FROM evidence_channel_columns WHERE column_name = 'y'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT ordinal FROM evidence_channel_columns WHERE column_name = 'x'"),
            std::vector<std::string>{"0"});
}

TEST_P(RegistryTest, AddingColumnsIsRefusedWholeAtADeclaredOne) {
  auto global = channels(std::nullopt);
  expect_channel_error<ChannelCatalogError::ColumnAlreadyDeclared>(
      global.add_columns("vector", {{"n1", T::Int64}, {"similarity", T::Float32}, {"n2", T::Utf8}}),
      "same type");
  expect_channel_error<ChannelCatalogError::ColumnConflict>(
      global.add_columns("vector", {{"similarity", T::Int64}}), "other type");
  expect_channel_error<ChannelCatalogError::NotRegistered>(
      global.add_columns("nothing", {{"z", T::Int64}}), "unknown channel");
  // A tenant adds only to its own channel, never to the global one.
  expect_channel_error<ChannelCatalogError::NotRegistered>(
      channels(tenant_a()).add_columns("vector", {{"z", T::Int64}}), "tenant on global");
  // The refused requests added nothing, not even the columns before the
  // declared one.
  EXPECT_EQ(column("SELECT count(*) AS n FROM evidence_channel_columns WHERE column_name = 'n1'"),
            std::vector<std::string>{"0"});
  ASSERT_TRUE(global.add_columns("vector", {{"n1", T::Int64}, {"n3", T::Boolean}}));
  EXPECT_EQ(column("SELECT column_name FROM evidence_channel_columns WHERE channel_name = "
                   "'vector' ORDER BY ordinal"),
            (std::vector<std::string>{"similarity", "n1", "n3"}));
  EXPECT_EQ(column("SELECT ordinal FROM evidence_channel_columns WHERE channel_name = 'vector' "
                   "ORDER BY ordinal"),
            (std::vector<std::string>{"0", "1", "2"}));

  // A stored type outside the vocabulary: reads fail naming it, and an
  // addition meeting it rolls back everything it added.
  run("UPDATE evidence_channel_columns SET column_type = 'float32' WHERE column_name = 'n1'");
  auto listed = global.list_channels();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().display(),
            "Catalog error: channel 'vector': stored column type 'float32' is not a known channel "
            "column type");
  EXPECT_FALSE(global.get_channel("vector"));
  auto bad = global.add_columns("vector", {{"n4", T::Int32}, {"n1", T::Int32}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<TavroError::BackendDriver>()) << bad.error().display();
  EXPECT_EQ(column("SELECT count(*) AS n FROM evidence_channel_columns WHERE column_name = 'n4'"),
            std::vector<std::string>{"0"});
}

// Concurrent additions to one global channel (whose NULL tenant the unique
// keys do not compare): every column gets an ordinal of its own, and a name
// wanted by every writer is declared once.
TEST_P(RegistryTest, ConcurrentAdditionsGetDistinctOrdinals) {
  constexpr int kThreads = 8, kEach = 4;
  std::atomic<int> added_shared{0}, refused_shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ChannelColumnDecl> cols;
      for (int i = 0; i < kEach; ++i) cols.push_back({fmt::format("t{}_{}", t, i), T::Int64});
      // A refused request adds nothing, so the writer's own columns go in a
      // request of their own before the contested one.
      auto own = channels(std::nullopt).add_columns("inference", cols);
      if (!own) ADD_FAILURE() << own.error().display();
      auto r = channels(std::nullopt).add_columns("inference", {{"shared", T::Utf8}});
      if (r)
        ++added_shared;
      else if (r.error().is<TavroError::ChannelCatalog>())
        ++refused_shared;
      else
        ADD_FAILURE() << r.error().display();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(added_shared.load(), 1);
  EXPECT_EQ(refused_shared.load(), kThreads - 1);
  auto ordinals =
      column("SELECT ordinal FROM evidence_channel_columns WHERE channel_name = 'inference'");
  const std::set<std::string> distinct(ordinals.begin(), ordinals.end());
  EXPECT_EQ(ordinals.size(), static_cast<std::size_t>(3 + kThreads * kEach + 1));
  EXPECT_EQ(distinct.size(), ordinals.size());
  EXPECT_EQ(
      column("SELECT count(*) AS n FROM evidence_channel_columns WHERE column_name = 'shared'"),
      std::vector<std::string>{"1"});
}

// ---------------------------------------------------------------------------
// Evaluation runs.

TEST_P(RegistryTest, EvalRunsAndPerQueryRowsByTenant) {
  EvalRunRow run{"r1",         "retrieval", std::nullopt, "src", "golden",
                 std::nullopt, "{}",        "completed",  kStamp};
  ASSERT_TRUE(evals(tenant_a()).insert_run(run));
  EXPECT_EQ(column("SELECT count(*) AS n FROM eval_runs WHERE model_id IS NULL AND k IS NULL"),
            std::vector<std::string>{"1"});
  auto dup = evals(tenant_a()).insert_run(run);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<TavroError::BackendDriver>());

  ASSERT_TRUE(evals(tenant_a()).insert_per_query({}));
  ASSERT_TRUE(
      evals(tenant_a())
          .insert_per_query({{"r1", "q3", "{}", "{\"m\":1}"}, {"r1", "q1", "{\"c\":1}", "{}"}}));
  ASSERT_TRUE(evals(std::nullopt).insert_per_query({{"r1", "q2", "{}", "{}"}}));
  ASSERT_TRUE(evals(tenant_b()).insert_per_query({{"r1", "q0", "{}", "{}"}}));
  struct Case {
    const char* what;
    std::optional<TenantId> tenant;
    std::vector<std::string> queries;
  };
  for (const auto& k : std::vector<Case>{{"tenant A", tenant_a(), {"q1", "q2", "q3"}},
                                         {"tenant B", tenant_b(), {"q0", "q2"}},
                                         {"no tenant", std::nullopt, {"q2"}}}) {
    auto rows = evals(k.tenant).list_per_query("r1");
    ASSERT_OK(rows);
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.query_id);
    EXPECT_EQ(got, k.queries) << k.what;
  }
  auto a = evals(tenant_a()).list_per_query("r1").value();
  EXPECT_EQ(a.front(), (EvalPerQueryRow{"r1", "q1", "{\"c\":1}", "{}"}));
}

// The run row and its rows commit together: a failure after the run row
// is written leaves neither, and a run without rows stores its run row.
TEST_P(RegistryTest, RunAndPerQueryRowsCommitTogether) {
  EvalRunRow run{"whole",  "calibration_gaussian", std::nullopt, "src",
                 "golden", std::nullopt,           "{}",         "completed",
                 kStamp};
  const std::vector<EvalPerQueryRow> rows = {{"whole", "q1", "{}", "{}"},
                                             {"whole", "q2", "{}", "{}"}};
  EvalRepo::set_between_inserts_hook([] { return std::optional<std::string>("cut off"); });
  auto cut = evals(tenant_a()).insert_run_with_per_query(run, rows);
  EvalRepo::set_between_inserts_hook({});
  ASSERT_FALSE(cut);
  EXPECT_EQ(column("SELECT count(*) AS n FROM eval_runs WHERE run_id = 'whole'"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(evals(tenant_a()).list_per_query("whole").value().empty());

  ASSERT_OK(evals(tenant_a()).insert_run_with_per_query(run, rows));
  EXPECT_EQ(evals(tenant_a()).list_per_query("whole").value(), rows);
  run.run_id = "bare";
  ASSERT_OK(evals(tenant_a()).insert_run_with_per_query(run, {}));
  EXPECT_EQ(column("SELECT count(*) AS n FROM eval_runs WHERE run_id = 'bare'"),
            std::vector<std::string>{"1"});
}

// Past the bound-parameter limits of both backends, in one transaction: all
// rows land, and a duplicate in the last chunk leaves none of them.
TEST_P(RegistryTest, LargePerQueryBatchesAreStoredWhole) {
  constexpr int kRows = 20'000;
  std::vector<EvalPerQueryRow> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) rows.push_back({"big", fmt::format("q{:05d}", i), "{}", "{}"});
  auto ok = evals(tenant_a()).insert_per_query(rows);
  ASSERT_OK(ok);
  EXPECT_EQ(evals(tenant_a()).list_per_query("big").value().size(),
            static_cast<std::size_t>(kRows));

  for (auto& r : rows) r.eval_run_id = "again";
  rows.push_back(rows.front());
  auto dup = evals(tenant_a()).insert_per_query(rows);
  ASSERT_FALSE(dup);
  EXPECT_EQ(column("SELECT count(*) AS n FROM _tavro_eval_per_query WHERE eval_run_id = 'again'"),
            std::vector<std::string>{"0"});
}

// ---------------------------------------------------------------------------
// Sources.

SourceConnection parquet_at(std::string url) {
  SourceConnection c;
  c.url = std::move(url);
  c.format = SourceFormat::Parquet;
  return c;
}

TEST_P(RegistryTest, SourcesAreSeenFoundAndDeletedByTenant) {
  ASSERT_TRUE(sources(std::nullopt).insert_source("g", SourceType::File, parquet_at("file:///g")));
  ASSERT_TRUE(
      sources(tenant_a()).insert_source("a", SourceType::Postgres, parquet_at("file:///a")));
  ASSERT_TRUE(sources(tenant_b()).insert_source("b", SourceType::Mysql, parquet_at("file:///b")));
  EXPECT_EQ(column("SELECT count(*) AS n FROM sources WHERE name = source_id AND uri = "
                   "'file:///a' AND source_type = '\"postgres\"'"),
            std::vector<std::string>{"1"});

  struct Case {
    const char* what;
    std::optional<TenantId> tenant;
    bool unscoped;
    std::set<std::string> resolves;  // of g, a, b
  };
  const std::vector<Case> cases = {
      {"tenant A", tenant_a(), false, {"g", "a"}},
      {"tenant B", tenant_b(), false, {"g", "b"}},
      {"no tenant", std::nullopt, false, {"g"}},
      {"outside tenancy", tenant_a(), true, {"g", "a", "b"}},
  };
  for (const auto& k : cases) {
    auto check = [&] {
      std::set<std::string> resolved;
      for (const char* id : {"g", "a", "b"}) {
        auto row = sources(k.tenant).get_source(id);
        ASSERT_OK(row);
        if (*row) {
          resolved.insert(id);
          EXPECT_EQ((*row)->status, "active");
        }
      }
      EXPECT_EQ(resolved, k.resolves) << k.what;
    };
    if (k.unscoped)
      db::run_unscoped(check);
    else
      check();
  }
  // find and list see what the tenant sees; the start-up listing sees all.
  auto found = sources(tenant_a()).find_source("g");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->connection, parquet_at("file:///g"));
  EXPECT_EQ((*found)->source_type, SourceType::File);
  EXPECT_FALSE(sources(tenant_a()).find_source("b").value());
  EXPECT_EQ(sources(tenant_b()).list_sources().value().size(), 2u);
  EXPECT_EQ(sources(std::nullopt).list_sources().value().size(), 1u);
  EXPECT_EQ(sources(tenant_a()).list_all_sources().value().size(), 3u);

  // An id taken under another tenant is a constraint failure, not a silent
  // second row.
  auto taken = sources(tenant_a()).insert_source("b", SourceType::File, parquet_at("file:///x"));
  ASSERT_FALSE(taken);
  const auto* driver = taken.error().as<TavroError::BackendDriver>();
  ASSERT_NE(driver, nullptr) << taken.error().display();
  EXPECT_TRUE(driver->error.is<BackendError::Constraint>()) << taken.error().display();

  // Only the owner deletes.
  EXPECT_EQ(sources(tenant_a()).delete_source("g").value(), 0u);
  EXPECT_EQ(sources(tenant_a()).delete_source("b").value(), 0u);
  EXPECT_EQ(sources(std::nullopt).delete_source("a").value(), 0u);
  EXPECT_EQ(sources(tenant_a()).delete_source("a").value(), 1u);
  EXPECT_EQ(sources(std::nullopt).delete_source("g").value(), 1u);
  EXPECT_EQ(column("SELECT source_id FROM sources"), std::vector<std::string>{"b"});
}

TEST_P(RegistryTest, SourceCredentialsNeverReachTheCatalogInClear) {
  const std::string secret = "wJalrXUtnFEMI-very-secret";
  SourceConnection keyed = parquet_at("s3://bucket/data");
  config::S3Section s3;
  s3.region = "eu-west-1";
  s3.access_key_id = "AKIDEXAMPLE";
  s3.secret_access_key = config::SecretString(secret);
  keyed.cloud = config::CloudSection{s3};
  auto refused = sources(tenant_a()).insert_source("keyed", SourceType::File, keyed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<TavroError::Source>()) << refused.error().display();
  EXPECT_NE(refused.error().display().find("cloud.secret_access_key"), std::string::npos);
  EXPECT_EQ(refused.error().display().find(secret), std::string::npos);
  EXPECT_EQ(column("SELECT count(*) AS n FROM sources"), std::vector<std::string>{"0"});

  // Without credentials the store settings are kept and read back.
  SourceConnection plain = parquet_at("s3://bucket/data");
  config::S3Section region_only;
  region_only.region = "eu-west-1";
  plain.cloud = config::CloudSection{region_only};
  plain.options = {{"header", "true"}};
  plain.tenant_column = "tenant";
  ASSERT_TRUE(sources(tenant_a()).insert_source("plain", SourceType::File, plain));
  auto back = sources(tenant_a()).find_source("plain");
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().display());
  EXPECT_EQ((*back)->connection, plain);
}

// ---------------------------------------------------------------------------
// Topics and mutable tables.

class TopicTableTest : public RegistryTest {
 protected:
  void add_table(const std::string& id, std::optional<TenantId> tenant) const {
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    a.push(tenant_value(tenant));
    run("INSERT INTO mutable_tables (id, schema_json, primary_key, tenant_id, backend_kind) VALUES "
        "($1, '{\"fields\":[]}', '[\"_offset\"]', $2, 'sqlite')",
        a);
  }
  void add_topic(const std::string& id, const std::string& name, std::optional<TenantId> tenant,
                 const std::string& created) const {
    add_table("m_" + id, tenant);
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    a.push(CatalogValue::text(name));
    a.push(tenant_value(tenant));
    a.push(CatalogValue::text("m_" + id));
    a.push(CatalogValue::text(created));
    run("INSERT INTO topics (topic_id, name, schema_json, tenant_id, backing_table, created_at) "
        "VALUES ($1, $2, '{\"fields\":[]}', $3, $4, $5)",
        a);
  }
  template <typename F>
  auto read(F&& step) const {
    return c().transaction(true, CatalogIsolation::ReadCommitted, std::forward<F>(step));
  }
};
INSTANTIATE_TEST_SUITE_P(Both, TopicTableTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(TopicTableTest, TopicLookupsPreferTheTenantsOwnRow) {
  // The global topic is written first, so a lookup that merely takes the
  // first matching row would return it.
  add_topic("t1", "news", std::nullopt, "2024-01-01T00:00:00.000000Z");
  add_topic("t2", "news", tenant_a(), "2024-01-02T00:00:00.000000Z");
  add_topic("t3", "other", tenant_b(), "2024-01-03T00:00:00.000000Z");
  add_topic("t0", "early", std::nullopt, "2024-01-02T00:00:00.000000Z");
  struct Case {
    const char* what;
    const char* name;
    std::optional<TenantId> tenant;
    std::optional<std::string> topic;
  };
  for (const auto& k : std::vector<Case>{{"own over global", "news", tenant_a(), "t2"},
                                         {"global for another tenant", "news", tenant_b(), "t1"},
                                         {"global without tenant", "news", std::nullopt, "t1"},
                                         {"another tenant's", "other", tenant_a(), std::nullopt},
                                         {"own only", "other", tenant_b(), "t3"}}) {
    auto r =
        read([&](CatalogConn& conn) { return TopicRepo::find_by_name(conn, k.name, k.tenant); });
    ASSERT_OK(r);
    EXPECT_EQ(*r ? std::optional<std::string>((*r)->topic_id) : std::nullopt, k.topic) << k.what;
  }
  auto listed = read([&](CatalogConn& conn) { return TopicRepo::list_topics(conn, tenant_a()); });
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& t : *listed) ids.push_back(t.topic_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t0", "t2"}));
  auto exact = [&](const char* id, std::optional<TenantId> tenant) {
    auto r = read([&](CatalogConn& conn) { return TopicRepo::get_topic(conn, id, tenant); });
    return r && r->has_value();
  };
  EXPECT_TRUE(exact("t2", tenant_a()));
  EXPECT_FALSE(exact("t1", tenant_a()));
  EXPECT_TRUE(exact("t1", std::nullopt));
  EXPECT_FALSE(exact("t3", tenant_a()));
}

TEST(TopicFieldTest, ReservedNamesAreRefusedAndBackingIdsDerived) {
  EXPECT_TRUE(check_topic_field_names({"a", "offset", "b_"}));
  for (const char* bad : {"_offset", "_row_idx", "_produced_at", "_x", "tenant_id"}) {
    auto r = check_topic_field_names({"a", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().display().find(bad), std::string::npos);
  }
  auto id = read_uuid("01890a5d-ac96-774b-bcce-b302099a8057");
  ASSERT_TRUE(id.bytes);
  EXPECT_EQ(topic_backing_table_id(*id.bytes), "__topic_01890a5dac96774bbcceb302099a8057");
}

TEST_P(TopicTableTest, MutableTableRowsByTenantAndIndexesByName) {
  add_table("m_b", tenant_b());
  add_table("m_g", std::nullopt);
  add_table("m_a", tenant_a());
  run("INSERT INTO mutable_table_indexes (table_id, index_name, columns, is_unique) VALUES "
      "('m_a', 'z', '[\"a\"]', 1), ('m_a', 'b', '[\"a\",\"b\"]', 0)");
  auto ids = [](const BResult<std::vector<MutableTableRow>>& rows) {
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(read([](CatalogConn& conn) { return MutableRepo::list_all_tables(conn); })),
            (std::vector<std::string>{"m_a", "m_b", "m_g"}));
  EXPECT_EQ(ids(read([](CatalogConn& conn) { return MutableRepo::list_tables(conn, tenant_a()); })),
            std::vector<std::string>{"m_a"});
  EXPECT_EQ(
      ids(read([](CatalogConn& conn) { return MutableRepo::list_tables(conn, std::nullopt); })),
      std::vector<std::string>{"m_g"});
  auto visible = [&](const char* id, std::optional<TenantId> tenant) {
    auto r = read([&](CatalogConn& conn) { return MutableRepo::get_table(conn, id, tenant); });
    return r && r->has_value();
  };
  EXPECT_TRUE(visible("m_a", tenant_a()));
  EXPECT_TRUE(visible("m_g", tenant_a()));
  EXPECT_FALSE(visible("m_b", tenant_a()));
  EXPECT_FALSE(visible("m_a", std::nullopt));
  auto idx = read([](CatalogConn& conn) { return MutableRepo::load_index_rows(conn, "m_a"); });
  ASSERT_OK(idx);
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[0].index_name, "b");
  EXPECT_EQ((*idx)[0].is_unique, 0);
  EXPECT_EQ((*idx)[1].columns, "[\"a\"]");
  EXPECT_EQ((*idx)[1].is_unique, 1);
  auto none = read([](CatalogConn& conn) { return MutableRepo::load_index_rows(conn, "nothing"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tavro::catalog
