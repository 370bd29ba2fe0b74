// Vector search over embedding tables on a real store, catalog and engine:
// bundles written by the store's write path load back through local and
// S3 roots, rows changed through SQL are served from the segments built for
// them, filters hold on the table path, and a table without a usable index
// is answered exactly.

#include "db/index/table_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "db/catalog/testing/repo_test_support.h"
#include "db/index/segment_build.h"
#include "db/index/testing/indexed_store_test.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/rooted_store.h"
#include "db/store/testing/store_test_env.h"
#include "numerics/cosine_distance.h"
#include "platform/telemetry/log.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::index {
namespace {

namespace fs = std::filesystem;
using catalog::testing::Backend;
using config::StoragePrecision;

std::vector<std::string> ids_of(const std::vector<db::ScoredRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Rows r0 .. r{n-1} on the unit circle of the first two dimensions, so the
// nearest rows of a query are known.
std::vector<store::EmbeddingPair> circle_rows(std::size_t n) {
  std::vector<store::EmbeddingPair> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
    rows.emplace_back(fmt::format("r{}", i), std::vector<float>{std::cos(a), std::sin(a), 0, 0});
  }
  return rows;
}

AdmittedSet admit(std::initializer_list<std::string> ids) {
  auto set = std::make_shared<store::KeyedStringSet>(0, store::KeyedHash::fresh());
  for (const auto& id : ids) set->insert(id);
  return set;
}

class TableSearchTest : public testing::IndexedStoreTest {
 protected:
  TableSearchTest() : IndexedStoreTest("tsearch") {}

  void SetUp() override {
    IndexedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    store::NewResultTable q;
    q.table_name = "emb";
    q.source_id = "src";
    auto row = store_->write_table(q, 4, circle_rows(360), store::testing::finish_inputs());
    ASSERT_OK(row);
    conn_ = *session_->connect_client(std::nullopt);
  }
  void TearDown() override {
    conn_.reset();
    IndexedStoreTest::TearDown();
  }

  catalog::ResultTableRow table() const {
    auto r = db::run_unscoped([&] {
      return catalog::ResultRepo(catalog::TenantCatalog(c(), binding_)).find_table("emb");
    });
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : catalog::ResultTableRow{};
  }
  Result<std::vector<db::ScoredRow>> search(std::vector<float> query, std::uint64_t k,
                                            bool exact = false, AdmittedSet admitted = nullptr) {
    TableSearch s;
    s.choice.exact = exact;
    s.store = store_.get();
    s.conn = &conn_->engine_connection();
    s.table = table();
    s.query = std::move(query);
    s.admitted = std::move(admitted);
    s.k = k;
    return search_embedding_table(s);
  }
  void sql(const std::string& text) { ASSERT_OK(conn_->execute(text)) << text; }

  std::unique_ptr<db::QueryConnection> conn_;
};
INSTANTIATE_TEST_SUITE_P(Both, TableSearchTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(TableSearchTest, TheIndexAndTheExactScanAgree) {
  auto index = open_table_index(*store_, table(), std::nullopt);
  ASSERT_OK(index);
  ASSERT_TRUE(*index);
  // A second open of the ready table is the cached index.
  auto again = open_table_index(*store_, table(), std::nullopt);
  ASSERT_OK(again);
  EXPECT_EQ(again->get(), index->get());
  const std::vector<float> q = {1.0f, 0.02f, 0.0f, 0.0f};
  auto by_index = search(q, 5);
  auto exact = search(q, 5, true);
  ASSERT_OK(by_index);
  ASSERT_OK(exact);
  EXPECT_EQ(ids_of(*by_index), ids_of(*exact));
  EXPECT_EQ(ids_of(*exact), (std::vector<std::string>{"r1", "r2", "r0", "r3", "r359"}));
  for (std::size_t i = 0; i < exact->size(); ++i)
    EXPECT_NEAR((*by_index)[i].score, (*exact)[i].score, 1e-6f);
}

TEST_P(TableSearchTest, RowsChangedThroughSqlAreServedFromTheirOwnSegments) {
  sql("INSERT INTO emb (_row_id, _source_id, vector) VALUES ('north', 'src', [0.0, 0.0, "
      "1.0, 0.0])");
  sql("UPDATE emb SET vector = [0.0, 0.0, 0.0, 1.0] WHERE _row_id = 'r90'");
  sql("DELETE FROM emb WHERE _row_id = 'r0'");
  const auto row = table();
  ASSERT_TRUE(row.current_version);
  auto index = open_table_index(*store_, row, row.current_version);
  ASSERT_OK(index);
  ASSERT_TRUE(*index) << "the changed table is still searched by its index";
  EXPECT_EQ((*index)->members().size(), 3u);  // the table's own, the INSERT's, the UPDATE's

  struct Case {
    std::vector<float> query;
    std::string nearest;
  } const cases[] = {
      {{0, 0, 1, 0}, "north"}, {{0, 0, 0, 1}, "r90"}, {{1, 0, 0, 0}, "r1"},  // r0 is gone
  };
  for (const Case& c : cases) {
    for (bool exact : {false, true}) {
      SCOPED_TRACE(c.nearest + (exact ? " exact" : " index"));
      auto hits = search(c.query, 400, exact);
      ASSERT_OK(hits);
      EXPECT_EQ(hits->front().id, c.nearest);
      const auto listed = ids_of(*hits);
      const std::set<std::string> ids(listed.begin(), listed.end());
      EXPECT_EQ(hits->size(), 360u);  // 360 + north − r0, r90 once
      EXPECT_FALSE(ids.contains("r0"));
    }
  }
  auto updated = search({0, 1, 0, 0}, 3);
  ASSERT_OK(updated);
  EXPECT_EQ(ids_of(*updated), (std::vector<std::string>{"r89", "r91", "r88"}))
      << "the old copy of r90 stays hidden";
}

TEST_P(TableSearchTest, OnlyAdmittedRowsComeBack) {
  const auto only = admit({"r10", "r200", "r300", "absent"});
  for (bool exact : {false, true}) {
    auto hits = search({1, 0, 0, 0}, 10, exact, only);
    ASSERT_OK(hits);
    EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"r10", "r300", "r200"}));
    auto none = search({1, 0, 0, 0}, 10, exact, admit({}));
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST_P(TableSearchTest, AnUnboundedKIsRefusedAndNothingIsReservedForIt) {
  auto refused = search({1, 0, 0, 0}, std::uint64_t{1} << 32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Schema error: table \"query\" column \"k\": expected at most 10000 rows "
            "([embedding.ann] max_k), got 4294967296");
  // The scan itself keeps only what the table holds.
  auto all = exact_search(4, "emb", conn_->engine_connection(), nullptr,
                          std::vector<float>{1, 0, 0, 0}, std::uint64_t{1} << 32);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 360u);
}

TEST_P(TableSearchTest, ANonFiniteQueryIsRefusedOnEveryPath) {
  for (bool exact : {false, true}) {
    auto hits = search({1, std::nanf(""), 0, 0}, 3, exact);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().display(),
              "Schema error: table \"query\" column \"query\": expected finite f32 components, "
              "got component 1 is NaN");
  }
  auto zero = search({0, 0, 0, 0}, 2);
  ASSERT_OK(zero);
  for (const auto& h : *zero) EXPECT_EQ(h.score, 1.0f);
}

TEST_P(TableSearchTest, ATornSegmentSendsTheSearchToTheExactScanWithOneWarning) {
  const auto row = table();
  auto selection = store_->resolve_segments("emb", std::nullopt);
  ASSERT_OK(selection);
  ASSERT_EQ(selection->segments.size(), 1u);
  const fs::path index_file =
      fs::path(std::string(selection->segments[0].url.local_stem())).concat(".usearch");
  fs::resize_file(index_file, fs::file_size(index_file) / 2);
  store_->caches().forget_table("emb");
  std::ostringstream logged;
  log::set_output(&logged);
  auto index = open_table_index(*store_, row, std::nullopt);
  auto hits = search({1, 0.02f, 0, 0}, 2);
  log::set_output(nullptr);
  ASSERT_OK(index);
  EXPECT_EQ(*index, nullptr);
  ASSERT_OK(hits);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"r1", "r2"}));
  const std::string text = logged.str();
  EXPECT_NE(text.find("Segment index unavailable, falling back to whole-table exact search"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(index_file.filename().string()), std::string::npos) << text;
}

// Bundles written through each kind of root load back for search.
class BundleRootTest : public ::testing::TestWithParam<storage::testing::Backend> {};
INSTANTIATE_TEST_SUITE_P(Roots, BundleRootTest,
                         ::testing::Values(storage::testing::Backend::Local,
                                           storage::testing::Backend::S3),
                         storage::testing::backend_name);

TEST_P(BundleRootTest, EachPrecisionRoundTripsThroughTheRoot) {
  store::testing::RootedStore env(Backend::Sqlite, GetParam());
  for (StoragePrecision p :
       {StoragePrecision::F32, StoragePrecision::Int8, StoragePrecision::Binary}) {
    SCOPED_TRACE(std::string(config::as_str(p)));
    auto keeper = *catalog::LeaseKeeper::spawn(env.place_.connector(), env.timing());
    store::ResultStoreOptions o{storage::StorageUrl::parse(env.root()).value(),
                                env.tc(),
                                env.registry_,
                                env.engine_,
                                env.timing(),
                                keeper,
                                {},
                                {}};
    o.ann.storage_precision = p;
    o.index_build = build_ann_segment;
    o.cache_dir = env.dir_ / "cache";
    auto st = store::ResultStore::open(std::move(o));
    ASSERT_OK(st);
    store::NewResultTable q;
    q.table_name = fmt::format("t_{}", config::as_str(p));
    q.source_id = "src";
    auto row = (*st)->write_table(q, 4, circle_rows(120), store::testing::finish_inputs());
    ASSERT_OK(row);
    ASSERT_EQ(row->storage_precision.value_or(StoragePrecision::F32), p);
    auto index = open_table_index(**st, *row, std::nullopt);
    ASSERT_OK(index);
    ASSERT_TRUE(*index);
    const std::vector<float> query = {1, 0.02f, 0, 0};
    auto hits = (*index)->search(query, 3, 4, nullptr);
    ASSERT_OK(hits);
    ASSERT_EQ(hits->size(), 3u);
    // Binary codes of neighbouring rows tie; the rescored distances are
    // exact whatever the precision.
    if (p != StoragePrecision::Binary) {
      EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"r0", "r1", "r119"}));
    }
    const auto rows = circle_rows(120);
    for (const auto& h : *hits) {
      const auto& v = rows[std::stoul(h.id.substr(1))].second;
      EXPECT_NEAR(h.score, numerics::cosine_distance(query, v), 1e-6f) << h.id;
    }
    std::set<std::string> kinds;
    for (const auto& [key, size] : env.listing())
      if (key.find(q.table_name) != std::string::npos && key.find("__seg") != std::string::npos)
        kinds.insert(key.substr(key.find('.') + 1));
    std::set<std::string> expected = {"usearch", "rowmap", "manifest.json"};
    if (p != StoragePrecision::F32) expected.insert("rawf32");
    if (p == StoragePrecision::Binary) expected.insert("threshold");
    EXPECT_EQ(kinds, expected);
    (*st).reset();
  }
}

}  // namespace
}  // namespace tavro::index
