// A search's hits joined to their source rows: the rows come back as a
// join of every source row would give them, while only the hits' own rows
// of the source are ever read.

#include "db/index/query/search_plan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/catalog/repo/channel_repo.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/table_search.h"
#include "db/index/testing/indexed_store_test.h"
#include "tests/support/assert_ok.h"

namespace tavro::index {
namespace {

constexpr std::size_t kDims = 8;
constexpr std::size_t kRows = 200;

class SearchPlanTest : public testing::IndexedStoreTest {
 protected:
  SearchPlanTest() : IndexedStoreTest("search-plan") {}

  void SetUp() override {
    IndexedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = *session_->connect_client(std::nullopt);
    data_ = testing::clustered_vectors(kRows, kDims, 4);
    write_segmented_embeddings(*conn_, data_, 50);
  }
  void TearDown() override {
    conn_.reset();
    IndexedStoreTest::TearDown();
  }

  VectorSearchRequest request(const std::string& source, std::uint64_t k) {
    VectorSearchRequest r;
    r.session = session_;
    r.store = store_;
    r.source_id = "src";
    r.table = "emb";
    r.query.assign(data_.query(1).begin(), data_.query(1).end());
    r.k = k;
    r.resolve_source = [source](const catalog::ResultTableRow&) -> Result<SourceTable> {
      return SourceTable{"memory", "main", source};
    };
    return r;
  }
  // The search's rows as "<_row_id>:<body>" in order, or the error.
  std::string rows_of(const Result<SearchPlan>& plan) {
    if (!plan) return "ERROR: " + plan.error().display();
    const catalog::ChannelRepo repo(catalog::TenantCatalog(c(), binding_));
    auto batches = execute_search_plan(*plan, channel_lookup(repo));
    if (!batches) return "ERROR: " + batches.error().display();
    std::string out;
    for (const auto& b : *batches)
      for (std::int64_t i = 0; i < b.num_rows(); ++i)
        out += fmt::format("{}{}:{}", out.empty() ? "" : ",", b.column_by_name("_row_id").bytes(i),
                           b.column_by_name("body").bytes(i));
    return out;
  }
  // The search's hits without the plan.
  std::vector<db::ScoredRow> hits(std::uint64_t k) {
    TableSearch s;
    s.store = store_.get();
    auto sys = session_->connect(std::nullopt);
    EXPECT_TRUE(sys);
    s.conn = &(*sys)->engine_connection();
    s.table = *catalog::ResultRepo(catalog::TenantCatalog(c(), binding_)).find_table("emb").value();
    s.query.assign(data_.query(1).begin(), data_.query(1).end());
    s.k = k;
    auto found = search_embedding_table(s);
    EXPECT_TRUE(found);
    return found ? *found : std::vector<db::ScoredRow>{};
  }
  // What joining every source row gives: the hits in rank order, each once
  // per source row of its key, none for a key the source lacks.
  std::string expected(const std::string& source, std::uint64_t k) {
    const auto found = hits(k);
    std::string out;
    for (const auto& h : found) {
      auto bodies = session_->execute_statement(fmt::format(
          "SELECT body FROM {} WHERE CAST(id AS VARCHAR) = '{}' ORDER BY body", source, h.id));
      EXPECT_TRUE(bodies);
      for (const auto& b : *bodies)
        for (std::int64_t i = 0; i < b.num_rows(); ++i)
          out += fmt::format("{}{}:{}", out.empty() ? "" : ",", h.id, b.column(0).bytes(i));
    }
    return out;
  }

  std::unique_ptr<db::QueryConnection> conn_;
  testing::Clustered data_;
};

TEST_P(SearchPlanTest, HitsJoinOnlyTheirOwnSourceRows) {
  // Every source reads `body` through error() for a row that is no hit of
  // the search: a hydration that reads more of the source than the hits'
  // rows fails. `found` holds the k = 6 hits.
  const auto found = hits(6);
  ASSERT_EQ(found.size(), 6u);
  std::string listed;
  for (const auto& h : found) listed += fmt::format("{}'{}'", listed.empty() ? "" : ", ", h.id);
  // The body names the row, or fails the read of a row outside the hits.
  const std::string body = fmt::format(
      "CASE WHEN CAST(id AS VARCHAR) IN ({}) THEN 'b' || CAST(id AS VARCHAR) || '.' || CAST(n "
      "AS VARCHAR) ELSE error('a row that is no hit was read') END",
      listed);
  struct Case {
    std::string name;
    std::string rows;  // SELECT producing id and n
  };
  const Case cases[] = {
      // Text keys, each row once.
      {"text_keys", "SELECT 'r' || i AS id, 0 AS n FROM range(200) t(i)"},
      // A key held twice repeats its hit; a hit's key the source lacks
      // drops the hit.
      {"twice_and_missing",
       fmt::format("SELECT 'r' || i AS id, j AS n FROM range(200) t(i), range(2) u(j) WHERE 'r' "
                   "|| i <> '{}' AND (j = 0 OR 'r' || i = '{}')",
                   found[2].id, found[0].id)},
  };
  for (const auto& c : cases) {
    ASSERT_OK(
        session_->execute_statement(fmt::format("CREATE TABLE {}_rows AS {}", c.name, c.rows)));
    ASSERT_OK(session_->execute_statement(fmt::format(
        "CREATE VIEW {0} AS SELECT id, n, {1} AS body FROM tavro.{0}_rows", c.name, body)));
    const std::string want = expected(c.name, 6);
    EXPECT_FALSE(want.empty()) << c.name;
    EXPECT_EQ(rows_of(plan_vector_search(request(c.name, 6))), want) << c.name;
  }
  // An integer key: the hit "r<i>" is no value of it, so a view keyed by
  // the integer finds no hit and reads nothing.
  ASSERT_OK(
      session_->execute_statement("CREATE VIEW int_keys AS SELECT i AS id, 0 AS n, error('read') "
                                  "AS body FROM range(200) t(i)"));
  EXPECT_EQ(rows_of(plan_vector_search(request("int_keys", 6))), "");
}

INSTANTIATE_TEST_SUITE_P(Both, SearchPlanTest, ::testing::Values(catalog::testing::Backend::Sqlite),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::index
