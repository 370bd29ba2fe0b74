// Reading result tables through the engine's "tavro" catalog: every
// published version, projection and filters, the deletion mask, tenants,
// refused writes, exact object names and the placeholder of a version that
// cannot be resolved.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "db/catalog/testing/repo_test_support.h"
#include "db/session/session.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/read/result_catalog.h"
#include "db/store/result_store.h"
#include "db/store/testing/result_read_env.h"
#include "db/store/testing/store_test_env.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using catalog::testing::RepoTest;
using db::testing::kA;
using db::testing::kB;
using testing::FragmentRow;
namespace fs = std::filesystem;

class ResultReadTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    temp_.emplace("read");
    session_ = db::testing::open_session(temp_->path());
    ASSERT_TRUE(session_);
    const fs::path root = fs::canonical(temp_->path() / "tavro_db");
    root_ = "file://" + root.string();
    // Parquet objects are encoded where the session's engine may write.
    fs::create_directories(root / ".staging");
    keeper_ = *catalog::LeaseKeeper::spawn(place.connector(), catalog::LeaseTiming{});
    ResultStoreOptions o{storage::StorageUrl::parse(root_).value(),
                         catalog::TenantCatalog(c(), db::TenantBinding::make()),
                         session_->storage_registry(),
                         session_->engine().shared_from_this(),
                         catalog::LeaseTiming{},
                         keeper_,
                         {},
                         root / ".staging"};
    auto store = ResultStore::open(std::move(o));
    ASSERT_TRUE(store) << store.error().display();
    store_ = std::move(*store);
  }
  void TearDown() override {
    store_.reset();
    session_.reset();
    keeper_.reset();
    RepoTest::TearDown();
  }

  // A ready table without versions, for `tenant`.
  catalog::ResultTableRow base_table(const std::string& name,
                                     std::optional<TenantId> tenant = std::nullopt) {
    db::TenantScope scope(tenant);
    return testing::write_ready_table(*store_, name);
  }
  catalog::ResultTableRow reread(const std::string& name) {
    return testing::read_row(*store_, name);
  }

  catalog::ResultTableRow publish(
      const std::string& name, const std::vector<testing::NewFragment>& added,
      const std::vector<std::pair<std::string, std::int64_t>>& deletes = {}) {
    return testing::publish_version(*store_, name, added, deletes);
  }

  // `client`: on a connection that runs client SQL, behind the gate.
  std::string sql(const std::optional<TenantId>& tenant, const std::string& text,
                  bool client = false) {
    auto conn = client ? session_->connect_client(tenant) : session_->connect(tenant);
    EXPECT_TRUE(conn) << conn.error().display();
    return testing::query_rows(engine::duckdb_of((*conn)->engine_connection()), text);
  }
  std::string sql(const std::string& text) { return sql(std::nullopt, text); }

  std::optional<::tavro::testing::TempDir> temp_;
  std::shared_ptr<db::Session> session_;
  std::string root_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<ResultStore> store_;
};
INSTANTIATE_TEST_SUITE_P(Both, ResultReadTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(ResultReadTest, EachPublishedVersionIsReadAtTheNextStatement) {
  base_table("t");
  EXPECT_EQ(sql("SELECT _row_id FROM tavro.t"), "r0,r1");
  // Embeddings read back as the arrays they were written as.
  EXPECT_EQ(sql("SELECT typeof(vector), vector FROM tavro.t WHERE _row_id = 'r1'"),
            "FLOAT[2]|[1.0, 1.25]");
  EXPECT_EQ(sql("SELECT _row_id FROM tavro.t WHERE array_cosine_similarity(vector, [0.0, "
                "1.0]::FLOAT[2]) > 0.99"),
            "r0");
  // A statement prepared once runs on the version current at each run.
  auto conn = session_->connect();
  ASSERT_TRUE(conn);
  auto prepared = engine::duckdb_of((*conn)->engine_connection())
                      .Prepare("SELECT count(*) FROM tavro.t WHERE _row_id <> $1");
  ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
  auto run_prepared = [&] {
    auto result = prepared->Execute(duckdb::Value("none"));
    EXPECT_FALSE(result->HasError()) << result->GetError();
    return result->HasError() ? std::string("error") : result->Fetch()->GetValue(0, 0).ToString();
  };
  EXPECT_EQ(run_prepared(), "2");

  publish("t", {{"a", {{"r1", "a", 1}, {"r2", "b", 2}}}});
  EXPECT_EQ(sql("SELECT * FROM tavro.t"), "r1|a|1,r2|b|2");
  auto row = publish("t", {{"b", {{"r3", "c", 3}}}, {"c", {{"r4", "d", 4}}}});
  EXPECT_EQ(sql("SELECT * FROM tavro.t"), "r1|a|1,r2|b|2,r3|c|3,r4|d|4");
  EXPECT_EQ(run_prepared(), "4");

  // Every version stays readable by its number.
  struct Case {
    std::int64_t version;
    std::vector<std::int64_t> fragment_versions;
  };
  for (const Case& c : {Case{0, {0}}, Case{1, {0, 1, 1}}}) {
    auto ready = store_->resolve_ready_version(row, c.version);
    ASSERT_TRUE(ready) << ready.error().display();
    std::vector<std::int64_t> versions;
    for (const auto& f : ready->manifest->fragments) versions.push_back(f.version);
    EXPECT_EQ(versions, c.fragment_versions) << "version " << c.version;
    auto provider = store_->masked_version_provider(row, *ready->manifest);
    ASSERT_TRUE(provider) << provider.error().display();
    EXPECT_EQ(debug_of(**provider),
              fmt::format("MaskedTableProvider {{ table: \"t\", fragments: {}, mask_entries: 0 }}",
                          c.fragment_versions.size()));
  }
}

TEST_P(ResultReadTest, ProjectionsAndFiltersReadOnlyWhatTheyAskFor) {
  base_table("t");
  publish("t", {{"a", {{"r1", "a", 1}, {"r2", "b", 2}}}, {"b", {{"r3", "c", 3}}}});
  struct Case {
    const char* sql;
    const char* rows;
  };
  for (const Case& c : {
           Case{"SELECT label FROM tavro.t WHERE n >= 2", "b,c"},
           Case{"SELECT n, _row_id FROM tavro.t WHERE label = 'a'", "1|r1"},
           Case{"SELECT count(*) FROM tavro.t", "3"},
           Case{"SELECT count(*) FROM tavro.t WHERE n > 1", "2"},
           Case{"SELECT max(n) FROM tavro.main.t", "3"},
           Case{"SELECT label FROM tavro.t WHERE n = 2 OR _row_id = 'r3'", "b,c"},
           Case{"SELECT label FROM tavro.t ORDER BY n DESC LIMIT 1", "c"},
           Case{"SELECT x.label FROM tavro.t x JOIN tavro.t y ON x.n = y.n + 1", "b,c"},
       }) {
    EXPECT_EQ(sql(c.sql), c.rows) << c.sql;
  }
}

TEST_P(ResultReadTest, TheMaskHidesRowsOfFragmentsUpToTheirDeadThroughVersion) {
  base_table("t");
  publish("t", {{"a", {{"r1", "a", 1}, {"r2", "b", 2}, {std::nullopt, "nul", 9}}}});  // version 0
  publish("t", {{"b", {{"r3", "c", 3}}}});                                            // version 1
  // Version 2 deletes r1 and r3 and writes r1 anew in a fragment of its own:
  // the new r1 is later than the entry, so it stays.
  auto row = publish("t", {{"c", {{"r1", "a2", 10}}}}, {{"r1", 1}, {"r3", 1}, {"zz", 1}});
  struct Case {
    const char* sql;
    const char* rows;
  };
  for (const Case& c : {
           Case{"SELECT _row_id, label FROM tavro.t", "NULL|nul,r1|a2,r2|b"},
           Case{"SELECT count(*) FROM tavro.t", "3"},
           Case{"SELECT label FROM tavro.t WHERE n < 5", "b"},
           Case{"SELECT n FROM tavro.t WHERE label = 'c'", ""},
       }) {
    EXPECT_EQ(sql(c.sql), c.rows) << c.sql;
  }
  // The plan shows which fragments pay for the mask: versions 0 and 1, not
  // version 2, whose fragment was written after every entry's version.
  const auto plan = sql("EXPLAIN SELECT label FROM tavro.t");
  EXPECT_NE(plan.find("MaskExec"), std::string::npos) << plan;
  EXPECT_NE(plan.find("version=0"), std::string::npos) << plan;
  EXPECT_NE(plan.find("version=1"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("version=2"), std::string::npos) << plan;
  auto ready = store_->resolve_ready_version(row, *row.current_version);
  ASSERT_TRUE(ready);
  auto provider = store_->masked_version_provider(row, *ready->manifest);
  ASSERT_TRUE(provider);
  const auto& masked = std::get<MaskedTableProvider>(**provider);
  EXPECT_EQ(masked.debug(), "MaskedTableProvider { table: \"t\", fragments: 3, mask_entries: 3 }");
  // Only fragments written through the mask's last dead-through version
  // pay for it.
  EXPECT_TRUE(masked.mask_affects(0));
  EXPECT_TRUE(masked.mask_affects(1));
  EXPECT_FALSE(masked.mask_affects(2));
}

TEST_P(ResultReadTest, TenantsNeverSeeEachOthersTables) {
  base_table("ta", kA);
  base_table("tb", kB);
  base_table("tg");
  const std::string listing =
      "SELECT table_name FROM duckdb_tables() WHERE database_name = 'tavro'";
  struct Case {
    std::optional<TenantId> tenant;
    std::string sql;
    std::string rows;  // "" with `refused`: the statement fails
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {kA, "SELECT count(*) FROM tavro.ta", "2"},
      {kA, "SELECT count(*) FROM tavro.tg", "2"},
      {kA, "SELECT count(*) FROM tavro.tb", "", true},
      {kB, "SELECT count(*) FROM tavro.tb", "2"},
      {kB, "SELECT count(*) FROM tavro.ta", "", true},
      {kB, "SELECT count(*) FROM tavro.tg JOIN tavro.ta USING (_row_id)", "", true},
      {std::nullopt, "SELECT count(*) FROM tavro.tg", "2"},
      {std::nullopt, "SELECT count(*) FROM tavro.ta", "", true},
      {kA, listing, "ta,tg"},
      {kB, listing, "tb,tg"},
      {std::nullopt, listing, "tg"},
  };
  // Twice: the second round runs with every table already registered; the
  // second also on client connections, whose gate admits the table scans.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      if (round == 1 && c.sql == listing) continue;  // the gate refuses duckdb_tables()
      auto got = sql(c.tenant, c.sql, /*client=*/round == 1);
      if (c.refused) {
        EXPECT_TRUE(got.starts_with("ERROR: ") && got.find("does not exist") != std::string::npos)
            << c.sql << " -> " << got;
      } else {
        EXPECT_EQ(got, c.rows) << c.sql;
      }
    }
  }
  // Unscoped work sees them all; a task of a tenant its own and the global.
  db::run_unscoped([&] {
    EXPECT_EQ(store_->result_tables().debug(),
              "ResultTableSchemaProvider { tables: [\"tavro.ta\", \"tavro.tb\", \"tavro.tg\"] }");
  });
  db::TenantScope scope(kB);
  EXPECT_EQ(store_->result_tables().debug(),
            "ResultTableSchemaProvider { tables: [\"tavro.tb\", \"tavro.tg\"] }");
  EXPECT_FALSE(store_->result_tables().table_exist("tavro.ta"));
  EXPECT_TRUE(store_->result_tables().table_exist("tavro.tg"));
}

TEST_P(ResultReadTest, TheEngineNeverChangesAResultTable) {
  base_table("t");
  for (const char* statement : {
           "INSERT INTO tavro.t (_row_id) VALUES ('x')",
           "UPDATE tavro.t SET _row_id = 'x'",
           "DELETE FROM tavro.t",
           "CREATE TABLE tavro.u AS SELECT 1 AS a",
           "CREATE TABLE tavro.main.u (a INTEGER)",
           "CREATE VIEW tavro.v AS SELECT 1 AS a",
           "DROP TABLE tavro.t",
           "ALTER TABLE tavro.t RENAME TO u",
       }) {
    auto got = sql(statement);
    EXPECT_NE(got.find("result tables change only through the store"), std::string::npos)
        << statement << " -> " << got;
    EXPECT_EQ(sql("SELECT count(*) FROM tavro.t"), "2") << "after " << statement;
  }
  EXPECT_EQ(sql("SELECT rowid FROM tavro.t"),
            "ERROR: DuckDB error: result table \"t\" has no rowid; its rows are named by _row_id");
}

TEST_P(ResultReadTest, ObjectNamesAreNeverPatterns) {
  base_table("t");
  auto row = reread("t");
  // Objects a pattern in a fragment's name would also match.
  testing::write_fragment(*store_, testing::fragment_url(row, 0, "ga"), {{"decoy", "x", 0}});
  testing::write_fragment(*store_, testing::fragment_url(row, 0, "sx"), {{"decoy", "y", 0}});
  publish("t", {{"g[ab]", {{"r1", "bracket", 1}}},
                {"s*", {{"r2", "star", 2}}},
                {"q?", {{"r3", "question", 3}}}});
  EXPECT_EQ(sql("SELECT label FROM tavro.t"), "bracket,question,star");
}

TEST_P(ResultReadTest, AnUnresolvableVersionIsListedButEveryScanFails) {
  base_table("t");
  auto row = publish("t", {{"a", {{"r1", "a", 1}}}});
  auto url = version_manifest_url(storage::StorageUrl::parse(row.parquet_path).value(), 0).value();
  fs::remove(std::string(url.after_scheme()));
  ASSERT_TRUE(store_->register_table(row));

  const auto entry = store_->result_tables().lookup("tavro.t");
  ASSERT_TRUE(entry);
  EXPECT_EQ(debug_of(*entry->provider),
            "PlaceholderProvider { table_name: \"t\", version: 0, schema: [\"_row_id\" VARCHAR, "
            "\"_source_id\" VARCHAR, \"_model_id\" VARCHAR, \"vector\" FLOAT[2], "
            "\"_content_hash\" VARCHAR] }");
  EXPECT_EQ(sql("SELECT count(*) FROM tavro.t"),
            "ERROR: result table `t` version 0 is unavailable (its manifest cannot be resolved)");
  EXPECT_EQ(sql("SELECT column_name FROM duckdb_columns() WHERE table_name = 't' AND "
                "database_name = 'tavro'"),
            "_content_hash,_model_id,_row_id,_source_id,vector");
  // Queries that do not read it are unaffected.
  EXPECT_EQ(sql("SELECT 1"), "1");
}

TEST_P(ResultReadTest, ManifestsAreReadOncePerVersionUntilTheTableIsRegisteredAgain) {
  base_table("t");
  auto row = publish("t", {{"a", {{"r1", "a", 1}}}});
  auto first = store_->load_current_manifest(row);
  ASSERT_TRUE(first) << first.error().display();
  // With the object gone, the cached manifest still answers.
  auto url = version_manifest_url(storage::StorageUrl::parse(row.parquet_path).value(), 0).value();
  fs::remove(std::string(url.after_scheme()));
  auto second = store_->load_current_manifest(row);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(std::get<CurrentTable::Versioned>(second->state).manifest,
            std::get<CurrentTable::Versioned>(first->state).manifest);
  // Registering the table again drops what was cached for it.
  ASSERT_TRUE(store_->register_table(row));
  auto third = store_->load_current_manifest(row);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is<TavroError::VersionUnavailable>()) << third.error().display();
}

TEST_P(ResultReadTest, VersionsThatAreNotReadyAreUnavailable) {
  base_table("t");
  auto row = publish("t", {{"a", {{"r1", "a", 1}}}});
  auto building = store_->begin_version(row);
  ASSERT_TRUE(building);
  for (std::int64_t version : {1, 7}) {
    auto got = store_->resolve_ready_version(row, version);
    ASSERT_FALSE(got) << version;
    EXPECT_EQ(got.error().display(),
              fmt::format("result table `t` version {} is unavailable (its manifest cannot be "
                          "resolved)",
                          version));
  }
}

TEST_P(ResultReadTest, UnversionedTablesCarryTheirDigest) {
  auto row = base_table("t");
  auto current = store_->load_current_manifest(row);
  ASSERT_TRUE(current) << current.error().display();
  const auto& digest = std::get<CurrentTable::Unversioned>(current->state).digest;
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_P(ResultReadTest, AVersionSearchesExactlyTheSegmentsItsManifestLists) {
  base_table("t");  // its base segment records no version
  auto row = reread("t");
  auto v = store_->begin_version(row);
  ASSERT_TRUE(v) << v.error().display();
  BuiltSegment segment;
  segment.row_count = 2;
  segment.write_sidecars = [](const fs::path& base) -> Status {
    fs::path f = base;
    f.replace_extension("rowmap");
    std::ofstream(f) << "rows";
    return {};
  };
  auto first = append_segment_for_version(**v, segment);
  auto second = append_segment_for_version(**v, segment);
  auto unlisted = append_segment_for_version(**v, segment);
  ASSERT_TRUE(first && second && unlisted);
  auto m = testing::manifest_for(**v);
  m.segments = {SegmentRef{*second, 0}, SegmentRef{*first, 0}};
  ASSERT_TRUE(put_version_object(**v, m));
  ASSERT_TRUE((*v)->publish(m.identity, "[]", 0, 0));

  struct Case {
    std::optional<std::int64_t> version;
    std::vector<std::int64_t> ids;
  };
  for (const Case& c : {Case{std::nullopt, {0}}, Case{0, {*second, *first}}}) {
    auto selection = store_->resolve_segments("t", c.version);
    ASSERT_TRUE(selection) << selection.error().display();
    std::vector<std::int64_t> ids;
    for (const auto& s : selection->segments) {
      ids.push_back(s.segment_id);
      EXPECT_EQ(s.version, 0);
      EXPECT_EQ(s.row_count, 2);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_TRUE(selection->mask && selection->mask->empty());
  }

  // A manifest that names a segment the catalog does not know.
  auto next = store_->begin_version(reread("t"));
  ASSERT_TRUE(next) << next.error().display();
  auto broken = testing::manifest_for(**next);
  broken.segments = {SegmentRef{*first, 0}, SegmentRef{99, 1}};
  ASSERT_TRUE(put_version_object(**next, broken));
  ASSERT_TRUE((*next)->publish(broken.identity, "[]", 0, 0));
  auto refused = store_->resolve_segments("t", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<TavroError::VersionUnavailable>()) << refused.error().display();
}

TEST_P(ResultReadTest, ATrainingSetDeclaresTheOrderItsManifestGives) {
  struct Case {
    std::string table;
    ProducingDescriptor descriptor;
    bool drop_sidecar;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"ts_columns",
       {ProducingDescriptor::TrainingSet{
           "src", {"b", "a"}, config::ModelTask::TextEmbedding, "pairs", "rule"}},
       false,
       {"b", "a"}},
      {"ts_graph", {ProducingDescriptor::GraphTrainingSet{}}, false, {"_ordinal"}},
      {"ts_statement", {ProducingDescriptor::Statement{"SELECT 1"}}, false, {}},
      {"ts_no_sidecar",
       {ProducingDescriptor::TrainingSet{
           "src", {"a"}, config::ModelTask::TextEmbedding, "pairs", "rule"}},
       true,
       {}},
  };
  for (const auto& c : cases) {
    NewResultTable q;
    q.table_name = c.table;
    q.source_id = "src";
    q.kind = catalog::ResultTableKind::TrainingSet;
    auto table = store_->begin_table(q);
    ASSERT_TRUE(table) << table.error().display();
    const auto url = (*table)->object_url();
    testing::write_fragment(*store_, url, {{"r1", "x", 1}});
    auto finish = testing::finish_inputs();
    finish.descriptor = c.descriptor;
    auto row = store_->finish_table(std::move(*table), finish, 1);
    ASSERT_TRUE(row) << c.table << ": " << row.error().display();
    if (c.drop_sidecar) {
      fs::path sidecar(std::string(url.after_scheme()));
      ASSERT_TRUE(fs::remove(sidecar.replace_extension("materialization.json"))) << sidecar;
      ASSERT_TRUE(store_->register_table(*row));
    }
    auto entry = store_->result_tables().lookup(result_table_key(c.table));
    ASSERT_TRUE(entry) << c.table;
    EXPECT_EQ(std::get<ListingTableProvider>(*entry->provider).sort_order, c.order) << c.table;
    EXPECT_EQ(sql(fmt::format("SELECT label FROM tavro.{}", c.table)), "x") << c.table;
  }
}

TEST_P(ResultReadTest, ConcurrentReadersEachSeeOneWholeVersion) {
  base_table("t");
  publish("t", {{"v0", {{"a0", "x", 0}}}});
  // Version v holds v + 1 rows; a statement sees exactly one of them.
  constexpr int kVersions = 6;
  std::atomic<bool> done{false};
  std::atomic<int> statements{0};
  std::vector<std::string> wrong;
  std::mutex wrong_mu;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      auto conn = session_->connect();
      if (!conn) return;
      auto& db = engine::duckdb_of((*conn)->engine_connection());
      while (!done) {
        auto got = testing::query_rows(db, "SELECT count(*), count(DISTINCT label) FROM tavro.t");
        ++statements;
        bool whole = false;
        for (int v = 0; v < kVersions; ++v) whole = whole || got == fmt::format("{}|1", v + 1);
        if (!whole) {
          std::lock_guard lock(wrong_mu);
          wrong.push_back(got);
        }
      }
    });
  }
  for (int v = 1; v < kVersions; ++v) {
    std::vector<FragmentRow> rows;
    for (int i = 0; i <= v; ++i) rows.push_back({fmt::format("a{}", i), fmt::format("v{}", v), i});
    testing::publish_version(*store_, "t", {{fmt::format("v{}", v), rows}}, {}, /*keep=*/false);
    // Registered afresh, as the statement road does after it publishes.
    ASSERT_TRUE(store_->register_table(reread("t")));
  }
  while (statements < 40) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " statements saw a mixture, first: " << wrong[0];
  EXPECT_EQ(sql("SELECT count(*) FROM tavro.t"), std::to_string(kVersions));
}

TEST_P(ResultReadTest, AVersionsMaskIsReadOnceAndAFailedReadIsNotKept) {
  base_table("t");
  auto row = publish("t", {{"a", {{"r1", "a", 1}}}}, {{"r1", 0}});
  auto ready = store_->resolve_ready_version(row, 0);
  ASSERT_TRUE(ready && ready->manifest->deletes);
  const fs::path written(
      std::string(storage::StorageUrl::parse(ready->manifest->deletes->url)->after_scheme()));

  // No deletions: an empty set, kept like any other.
  VersionManifest clean = *ready->manifest;
  clean.version = 5;
  clean.deletes.reset();
  auto empty = store_->load_version_masks("t", clean);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE((*empty)->empty());
  EXPECT_EQ(*store_->load_version_masks("t", clean), *empty);

  // Not a storage URL: a Storage error.
  VersionManifest bad = *ready->manifest;
  bad.version = 6;
  bad.deletes->url = "bogus://x/y.parquet";
  auto refused = store_->load_version_masks("t", bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<TavroError::Storage>()) << refused.error().display();

  // A mask object that is not there yet: the failure is not kept, and the
  // read after the object appears succeeds.
  VersionManifest late = *ready->manifest;
  late.version = 7;
  const fs::path later = written.parent_path() / "late__v7.deletes.parquet";
  late.deletes->url = "file://" + later.string();
  ASSERT_FALSE(store_->load_version_masks("t", late));
  fs::copy_file(written, later);
  auto loaded = store_->load_version_masks("t", late);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ((*loaded)->dead_through("r1"), 0);
  // Read once: the object's removal does not reach the cached set.
  fs::remove(later);
  auto again = store_->load_version_masks("t", late);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *loaded);
}

// Fragments of many row groups, read by several threads: the mask hides
// each of its rows wherever it falls, in every fragment that holds it,
// whether the query reads `_row_id` or not, at the first scan and at the
// next. Ids are 'r' || n except every 1000th row, which has none.
TEST_P(ResultReadTest, AMaskOverManyRowGroupsHidesExactlyItsRows) {
  auto row = base_table("t");
  const fs::path dir = fs::path(root_.substr(7)) / "_global";
  fs::create_directories(dir);
  std::vector<std::string> files;
  // The second fragment repeats the first one's last ids.
  for (auto [from, to] : {std::pair{0, 40'000}, std::pair{20'000, 60'000}}) {
    files.push_back((dir / fmt::format("many{}.parquet", files.size())).string());
    sql(
        fmt::format("COPY (SELECT CASE WHEN i % 1000 = 999 THEN NULL ELSE 'r' || i END AS "
                    "_row_id, 'l' || (i % 10) AS label, i AS n FROM range({}, {}) t(i)) TO '{}' "
                    "(FORMAT parquet, ROW_GROUP_SIZE 2048)",
                    from, to, files.back()));
  }
  auto publish_with = [&](const DeletionMaskSet& set) {
    auto v = store_->begin_version(row);
    ASSERT_TRUE(v) << v.error().display();
    auto m = testing::manifest_for(**v);
    for (const auto& file : files) m.fragments.push_back(FragmentRef{"file://" + file, 0, 0, "d"});
    ASSERT_TRUE(write_version_deletes(**v, store_->parquet(), set));
    ASSERT_TRUE(put_version_object(**v, m));
    ASSERT_TRUE((*v)->publish(m.identity, "[]", 0, 0));
    row = reread("t");
  };
  std::string list;
  for (const auto& file : files) list += (list.empty() ? "'" : ", '") + file + "'";
  // Every 7th id below 35000, and ids no fragment holds.
  DeletionMaskSet set;
  for (int n = 0; n < 35'000; n += 7) set.record(fmt::format("r{}", n), 0);
  set.record("r999", 0);
  set.record("absent", 0);
  publish_with(set);
  // r999 names a row without an id, which no mask hides.
  const std::string live = "NOT (n % 7 = 0 AND n < 35000 AND n % 1000 <> 999)";
  struct Case {
    std::string query;  // over `src`
    std::string where;  // besides liveness
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : {
             Case{"SELECT count(*), sum(n) FROM src", ""},
             Case{"SELECT count(*), sum(n), min(label) FROM src WHERE n % 3 = 1", "n % 3 = 1"},
             Case{"SELECT count(_row_id), max(_row_id) FROM src WHERE label = 'l4'",
                  "label = 'l4'"},
             Case{"SELECT count(*) FROM src WHERE n BETWEEN 20000 AND 21000",
                  "n BETWEEN 20000 AND 21000"},
         }) {
      std::string got = c.query;
      got.replace(got.find("src"), 3, "tavro.t");
      const std::string where = c.where.empty() ? live : c.where + " AND " + live;
      std::string want = c.query.substr(0, c.query.find(" WHERE"));
      want.replace(want.find("src"), 3,
                   fmt::format("(SELECT * FROM read_parquet([{}]) WHERE {})", list, where));
      EXPECT_EQ(sql(got), sql(want)) << c.query << " pass " << pass;
    }
  }
  // A mask none of whose ids is held hides nothing.
  DeletionMaskSet elsewhere;
  elsewhere.record("nowhere", 0);
  publish_with(elsewhere);
  EXPECT_EQ(sql("SELECT count(*), sum(n) FROM tavro.t"),
            sql(fmt::format("SELECT count(*), sum(n) FROM read_parquet([{}])", list)));
}

TEST_P(ResultReadTest, MaskedEmbeddingsKeepTheirArrays) {
  // A version whose one fragment is the table's own embedding object,
  // with r0 deleted.
  auto row = base_table("t");
  auto v = store_->begin_version(row);
  ASSERT_TRUE(v) << v.error().display();
  auto m = testing::manifest_for(**v);
  m.fragments = {FragmentRef{row.parquet_path, 0, 2, "d"}};
  DeletionMaskSet set;
  set.record("r0", 0);
  ASSERT_TRUE(write_version_deletes(**v, store_->parquet(), set));
  ASSERT_TRUE(put_version_object(**v, m));
  ASSERT_TRUE((*v)->publish(m.identity, "[]", 1, 1));
  struct Case {
    const char* sql;
    const char* rows;
  };
  for (const Case& c : {
           Case{"SELECT _row_id, typeof(vector), vector FROM tavro.t", "r1|FLOAT[2]|[1.0, 1.25]"},
           Case{"SELECT vector[2] FROM tavro.t", "1.25"},
           Case{"SELECT count(*) FROM tavro.t WHERE vector = [1.0, 1.25]::FLOAT[2]", "1"},
       }) {
    EXPECT_EQ(sql(c.sql), c.rows) << c.sql;
  }
}

}  // namespace
}  // namespace tavro::store
