// Lexical search over real lexical tables: a result store on each catalog
// backend, rows read through the session's query engine, the registry
// between searches, and a table that changes between them.

#include "db/index/lexical/lexical_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/testing/repo_test_support.h"
#include "db/session/session.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/statement/statement_road.h"

namespace tavro::index {
namespace {

namespace fs = std::filesystem;
using catalog::testing::Backend;
using catalog::testing::RepoTest;
using db::testing::kA;
using db::testing::kB;
using store::ProducingDescriptor;

struct Row {
  std::optional<std::string> id;
  std::optional<std::string> text;
};

// "id:rank" of each hit row, in order, with its source.
std::string render(const MemoryTable& table) {
  std::string out;
  for (const auto& batch : table.partitions.at(0)) {
    for (std::int64_t i = 0; i < batch.num_rows(); ++i)
      out += fmt::format("{}{}:{}@{}", out.empty() ? "" : " ", batch.column(0).bytes(i),
                         batch.column(3).value<std::int64_t>(i), batch.column(1).bytes(i));
  }
  return out;
}

class LexicalSearchTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    temp_.emplace("lexical");
    session_ = db::testing::open_session(temp_->path());
    ASSERT_TRUE(session_);
    const fs::path root = fs::canonical(temp_->path() / "tavro_db");
    fs::create_directories(root / ".staging");
    keeper_ = *catalog::LeaseKeeper::spawn(place.connector(), catalog::LeaseTiming{});
    store::ResultStoreOptions o{storage::StorageUrl::parse("file://" + root.string()).value(),
                                catalog::TenantCatalog(c(), db::TenantBinding::make()),
                                session_->storage_registry(),
                                session_->engine().shared_from_this(),
                                catalog::LeaseTiming{},
                                keeper_,
                                {},
                                root / ".staging"};
    auto opened = store::ResultStore::open(std::move(o));
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
    session_->set_statement_road([store = store_](std::shared_ptr<db::TenantBinding> binding) {
      return std::make_shared<store::StoreStatementRoad>(store, std::move(binding));
    });
    context_ =
        LexicalSearchContext{store_, session_, std::make_shared<LexicalIndexRegistry>(1ull << 30)};
  }
  void TearDown() override {
    context_ = {};
    store_.reset();
    session_.reset();
    keeper_.reset();
    RepoTest::TearDown();
  }

  // A ready table of the kind with the rows (_row_id, text), recorded with
  // the descriptor (a lexical index of the english analyzer by default).
  void make_table(const std::string& name, const std::vector<Row>& rows,
                  std::optional<TenantId> tenant = std::nullopt,
                  catalog::ResultTableKind kind = catalog::ResultTableKind::Lexical,
                  std::optional<ProducingDescriptor> descriptor = std::nullopt,
                  const std::string& source = "src") {
    db::TenantScope scope(tenant);
    store::NewResultTable q;
    q.table_name = name;
    q.source_id = source;
    q.kind = kind;
    auto table = store_->begin_table(q);
    ASSERT_TRUE(table) << table.error().display();
    auto schema = arrow::schema(
        {arrow::field("_row_id", arrow::utf8()), arrow::field("text", arrow::utf8())});
    std::vector<std::optional<std::string>> ids, texts;
    for (const auto& r : rows) {
      ids.push_back(r.id);
      texts.push_back(r.text);
    }
    auto batch =
        arrow::RecordBatch::make(schema, {*arrow::make_string_array(arrow::utf8(), ids),
                                          *arrow::make_string_array(arrow::utf8(), texts)});
    ASSERT_TRUE(batch);
    auto writer = store_->open_parquet_writer((*table)->object_url(), schema);
    ASSERT_TRUE(writer) << writer.error().display();
    ASSERT_TRUE((*writer)->write(*batch));
    ASSERT_TRUE((*writer)->close());
    store::FinishInputs finish{
        {store::InputAnchor{source, "v1", store::AnchorKind::SourceVersion}},
        descriptor.value_or(ProducingDescriptor{ProducingDescriptor::LexicalIndex{
            source, "id", {"body"}, store::LexicalAnalyzer::English}}),
        store::materialization_env_host()};
    auto row =
        store_->finish_table(std::move(*table), finish, static_cast<std::int64_t>(rows.size()));
    ASSERT_TRUE(row) << row.error().display();
  }

  // The hits of a search, rendered; "ERROR: <text>" when it fails.
  std::string search(const std::optional<std::string>& table, std::string_view source,
                     std::string_view text, std::uint64_t k = 10,
                     std::optional<TenantId> tenant = std::nullopt,
                     const AdmittedSet& admitted = nullptr) {
    auto opened = open_lexical_table(context_, tenant, table, source);
    if (!opened) return "ERROR: " + opened.error().display();
    auto hits = search_lexical_table(context_, *opened, text, k, admitted);
    if (!hits) return "ERROR: " + hits.error().display();
    return render(**hits);
  }

  std::optional<::tavro::testing::TempDir> temp_;
  std::shared_ptr<db::Session> session_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<store::ResultStore> store_;
  LexicalSearchContext context_;
};

INSTANTIATE_TEST_SUITE_P(Both, LexicalSearchTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

const std::vector<Row> kDocs = {{"r1", "The quick brown fox"},
                                {"r2", "Foxes are running quickly"},
                                {"r3", "A lazy dog sleeps"},
                                {"r4", std::nullopt},
                                {"r5", "dogs and foxes and more foxes"}};

TEST_P(LexicalSearchTest, FindsTheTableAndRanksItsRows) {
  make_table("docs", kDocs);
  make_table("emb", {{"e1", "x"}}, std::nullopt, catalog::ResultTableKind::Model);
  struct Case {
    std::optional<std::string> table;
    std::string source;
    std::string text;
    std::uint64_t k;
    std::string expected;
  } cases[] = {
      {"docs", "src", "fox", 10, "r5:0@src r1:1@src r2:2@src"},
      {std::nullopt, "src", "fox", 2, "r5:0@src r1:1@src"},
      // The table's recorded source, whatever source the caller named.
      {"docs", "elsewhere", "dog", 10, "r3:0@src r5:1@src"},
      {"docs", "src", "fox", 0, ""},
      {"docs", "src", "?!", 10, ""},
      {"docs", "src", "", 10, ""},
      {"emb", "src", "fox", 10,
       "ERROR: Schema error: table \"emb\" column \"<kind>\": expected a lexical index, got a "
       "model "
       "table"},
      {"nosuch", "src", "fox", 10, "ERROR: result table `nosuch` not found"},
      {std::nullopt, "other", "fox", 10,
       "ERROR: source `other` has no ready lexical index; `build_lexical_index` builds one"},
      // k is capped as vector search caps it ([embedding.ann] max_k, 10000 by default).
      {"docs", "src", "fox", 10000, "r5:0@src r1:1@src r2:2@src"},
      {"docs", "src", "fox", 10001,
       "ERROR: Schema error: table \"query\" column \"k\": expected at most 10000 rows "
       "([embedding.ann] max_k), got 10001"},
      {"docs", "src", "fox", 1ull << 32,
       "ERROR: Schema error: table \"query\" column \"k\": expected at most 10000 rows "
       "([embedding.ann] max_k), got 4294967296"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(search(c.table, c.source, c.text, c.k), c.expected)
        << c.table.value_or("<latest>") << " / " << c.text << " / " << c.k;
  // Admission narrows; an empty admitted set finds nothing.
  EXPECT_EQ(
      search("docs", "src", "fox", 10, std::nullopt,
             std::make_shared<const store::KeyedStringSet>(store::KeyedStringSet{"r2", "r3"})),
      "r2:0@src");
  EXPECT_EQ(search("docs", "src", "fox", 10, std::nullopt,
                   std::make_shared<const store::KeyedStringSet>()),
            "");
}

TEST_P(LexicalSearchTest, TheNewestLexicalTableOfTheSourceIsSearched) {
  make_table("lex_b", {{"old", "fox"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  make_table("lex_a", {{"new", "fox"}});
  make_table("lex_other", {{"other", "fox"}}, std::nullopt, catalog::ResultTableKind::Lexical,
             std::nullopt, "src2");
  EXPECT_EQ(search(std::nullopt, "src", "fox"), "new:0@src");
  EXPECT_EQ(search(std::nullopt, "src2", "fox"), "other:0@src2");
}

TEST_P(LexicalSearchTest, AnIndexIsBuiltOncePerTableVersion) {
  make_table("docs", kDocs);
  EXPECT_EQ(search("docs", "src", "lazy"), "r3:0@src");
  auto first = open_lexical_table(context_, std::nullopt, "docs", "src");
  ASSERT_TRUE(first);
  auto again = open_lexical_table(context_, std::nullopt, "docs", "src");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->index.get(), again->index.get());
  EXPECT_EQ(first->index->doc_count(), 5u);

  // Rows added through SQL make a new version: the next search builds a new
  // index that serves them, and replaces the old one.
  auto inserted = session_->execute_statement(
      "INSERT INTO docs VALUES ('r6', 'a lazy afternoon'), ('r7', 'zebra crossing')");
  ASSERT_TRUE(inserted) << inserted.error().display();
  auto changed = open_lexical_table(context_, std::nullopt, "docs", "src");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_NE(changed->anchor, first->anchor);
  EXPECT_NE(changed->index.get(), first->index.get());
  EXPECT_EQ(changed->index->doc_count(), 7u);
  EXPECT_EQ(search("docs", "src", "zebra"), "r7:0@src");
  // The shorter document ranks first.
  EXPECT_EQ(search("docs", "src", "lazy"), "r6:0@src r3:1@src");
  EXPECT_EQ(context_.registry->size(), 1u);

  // Deleted rows leave the index with the next version.
  ASSERT_TRUE(session_->execute_statement("DELETE FROM docs WHERE _row_id = 'r3'"));
  EXPECT_EQ(search("docs", "src", "lazy"), "r6:0@src");
}

TEST_P(LexicalSearchTest, ConcurrentFirstSearchesBuildOnce) {
  make_table("docs", kDocs);
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { got[t] = search("docs", "src", "fox"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "r5:0@src r1:1@src r2:2@src");
  EXPECT_EQ(context_.registry->size(), 1u);
}

TEST_P(LexicalSearchTest, TablesThatAreNotLexicalIndexesAreRefused) {
  make_table("stmt", {{"s1", "fox"}}, std::nullopt, catalog::ResultTableKind::Lexical,
             ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}});
  EXPECT_EQ(search("stmt", "src", "fox"),
            "ERROR: Lexical retrieval error: table 'stmt' records a "
            "{\"producer\":\"statement\",\"query\":\"SELECT 1\"} descriptor, not a lexical index");
  EXPECT_EQ(context_.registry->size(), 0u);

  make_table("null_ids", {{"n1", "fox"}, {std::nullopt, "fox"}});
  EXPECT_EQ(search("null_ids", "src", "fox"),
            "ERROR: Schema error: table \"null_ids\" column \"_row_id\": expected a key on every "
            "row, got null");
  make_table("empty", {});
  EXPECT_EQ(search("empty", "src", "fox"), "");
  EXPECT_EQ(context_.registry->size(), 1u);
}

TEST_P(LexicalSearchTest, ATenantSearchesOnlyWhatItSees) {
  make_table("a_docs", kDocs, kA);
  EXPECT_EQ(search("a_docs", "src", "lazy", 10, kA), "r3:0@src");
  EXPECT_EQ(search("a_docs", "src", "lazy", 10, kB), "ERROR: result table `a_docs` not found");
  EXPECT_EQ(search(std::nullopt, "src", "lazy", 10, kB),
            "ERROR: source `src` has no ready lexical index; `build_lexical_index` builds one");
  EXPECT_EQ(search("a_docs", "src", "lazy", 10, std::nullopt),
            "ERROR: result table `a_docs` not found");
}

}  // namespace
}  // namespace tavro::index
