// Training-set derivation from batches in memory: the projection is checked
// first, a ready training set of the same definition and inputs whose
// object still exists is reused instead of built, and an empty result
// leaves no table behind.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/artifact/freshness.h"
#include "db/store/artifact/training_set.h"
#include "db/store/manifest/definition_hash.h"
#include "db/store/testing/store_test_env.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;

class TrainingSetTest : public ::testing::Test {
 protected:
  TrainingSetTest() : place_(catalog::testing::Backend::Sqlite) {}
  void SetUp() override {
    dir_ = fs::canonical(fs::temp_directory_path()) / ("ts-" + storage::testing::unique_name());
    fs::create_directories(dir_);
    const std::string root = "file://" + dir_.string();
    catalog_.emplace(place_.open_migrated());
    engine_ = *engine::Engine::open({});
    auto st = ResultStore::open(
        ResultStoreOptions{storage::StorageUrl::parse(root).value(),
                           catalog::TenantCatalog(*catalog_, db::TenantBinding::make()),
                           testing::registry_for(root),
                           engine_,
                           catalog::LeaseTiming{},
                           nullptr,
                           {},
                           {}});
    ASSERT_TRUE(st) << st.error().display();
    store_ = *st;
    auto conn = engine_->connect();
    ASSERT_TRUE(conn) << conn.error().display();
    conn_ = std::move(*conn);
  }
  void TearDown() override {
    conn_.reset();
    store_.reset();
    catalog_->close();
    fs::remove_all(dir_);
  }

  TrainingSetDerivation request(std::string table, std::int64_t rows,
                                std::vector<std::string> columns = {"a"}) {
    TrainingSetDerivation r;
    r.descriptor = ProducingDescriptor{ProducingDescriptor::TrainingSet{
        "pairs", columns, config::ModelTask::Regression, "pairs", "full_tuple_v1"}};
    r.input_anchors = {InputAnchor{"pairs", "v3", AnchorKind::MutableVersion}};
    r.table_name = std::move(table);
    r.columns = std::move(columns);
    auto batch = testing::int_batch(0, rows);
    r.source = DerivationBatches{batch.schema(),
                                 rows ? std::vector{batch} : std::vector<arrow::RecordBatch>{}};
    r.task = config::ModelTask::Regression;
    return r;
  }
  std::int64_t count(const std::string& where) const {
    return catalog::testing::scalar_int(*catalog_,
                                        "SELECT COUNT(*) FROM result_tables WHERE " + where);
  }

  catalog::testing::CatalogPlace place_;
  std::optional<catalog::Catalog> catalog_;
  fs::path dir_;
  Result<DerivedTrainingSet> derive(TrainingSetDerivation r) {
    return derive_training_set(store_, *conn_, std::move(r));
  }
  // The table's rows as "c:a" texts, "-" for a null.
  std::vector<std::string> rows_of(const catalog::ResultTableRow& row) {
    auto h = storage::ObjectStoreHandle::resolve(
        store_->registry(), storage::StorageUrl::parse(row.parquet_path).value());
    auto batches = storage::read_parquet_table(store_->parquet(), *h);
    EXPECT_TRUE(batches) << batches.error().display();
    std::vector<std::string> out;
    if (!batches) return out;
    for (const auto& b : *batches)
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        const auto& c = b.column(0);
        const auto& a = b.column(1);
        out.push_back(fmt::format("{}:{}",
                                  c.is_null(i) ? "-" : std::to_string(c.value<std::int32_t>(i)),
                                  a.is_null(i) ? "-" : std::string(a.bytes(i))));
      }
    return out;
  }

  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::Connection> conn_;
  std::shared_ptr<ResultStore> store_;
};

TEST_F(TrainingSetTest, BuildsOnceThenReusesWhileTheObjectExists) {
  auto first = derive(request("ts1", 5));
  ASSERT_OK(first);
  EXPECT_TRUE(std::holds_alternative<DerivedTrainingSet::Built>(first->outcome));
  EXPECT_EQ(first->row.status, "ready");
  EXPECT_EQ(first->row.row_count, 5);
  EXPECT_EQ(first->row.kind, catalog::ResultTableKind::TrainingSet);
  EXPECT_EQ(first->row.definition_hash, first->definition_hash);

  auto second = derive(request("ts2", 5));
  ASSERT_OK(second);
  ASSERT_TRUE(std::holds_alternative<DerivedTrainingSet::Reused>(second->outcome));
  EXPECT_EQ(std::get<DerivedTrainingSet::Reused>(second->outcome).table, "ts1");
  EXPECT_EQ(count("table_name = 'ts2'"), 0);

  // Its object gone, the old table is passed over and a new one is built.
  fs::remove(fs::path(first->row.parquet_path.substr(7)));
  auto third = derive(request("ts3", 4));
  ASSERT_OK(third);
  EXPECT_TRUE(std::holds_alternative<DerivedTrainingSet::Built>(third->outcome));
  EXPECT_EQ(third->row.row_count, 4);
}

TEST_F(TrainingSetTest, ADerivedTableIsStaleOnceItsInputTableMoves) {
  auto input = derive(request("input", 3));
  ASSERT_OK(input);
  auto current = store_->load_current_manifest(input->row);
  ASSERT_OK(current);
  auto descriptor = recorded_descriptor_of(store_->registry(), *current);
  ASSERT_OK(descriptor);
  EXPECT_EQ(*descriptor, request("input", 3).descriptor);

  const std::string digest = current_anchor_text(*current);
  ASSERT_EQ(digest.size(), 64u);
  catalog::ResultTableRow derived;
  derived.table_name = "derived";
  derived.definition_hash = "h";
  derived.input_anchors_json =
      InputAnchor::list_to_json({InputAnchor::result_digest("input", digest)});
  auto fresh = staleness_of(store_->catalog(), derived, "h", store_current_digest(*store_));
  ASSERT_OK(fresh);
  EXPECT_EQ(*fresh, Staleness{Staleness::Fresh{}});

  // The input is rebuilt with other rows under its name: its content moved.
  catalog::testing::exec(*catalog_, "DELETE FROM result_tables WHERE table_name = 'input'");
  auto rebuilt = request("input", 4);
  rebuilt.input_anchors = {InputAnchor{"pairs", "v4", AnchorKind::MutableVersion}};
  auto moved_input = derive(std::move(rebuilt));
  ASSERT_OK(moved_input);
  auto stale = staleness_of(store_->catalog(), derived, "h", store_current_digest(*store_));
  ASSERT_OK(stale);
  auto* s = std::get_if<Staleness::Stale>(&stale->value);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->reasons.size(), 1u);
  const auto* changed = std::get_if<StaleReason::InputChanged>(&s->reasons[0].value);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->recorded, digest);
  EXPECT_NE(changed->current, digest);
}

TEST_F(TrainingSetTest, ATableOfAnotherKindIsNeverReused) {
  auto built = derive(request("ts1", 3));
  ASSERT_OK(built);
  catalog::testing::exec(*catalog_,
                         "UPDATE result_tables SET kind = 'statement' WHERE table_name = 'ts1'");
  auto again = derive(request("ts2", 3));
  ASSERT_OK(again);
  EXPECT_TRUE(std::holds_alternative<DerivedTrainingSet::Built>(again->outcome));
}

TEST_F(TrainingSetTest, ProjectionFaultsAndEmptyResultsLeaveNothing) {
  struct Case {
    std::vector<std::string> columns;
    std::string want;
  };
  const Case cases[] = {
      {{},
       "column \"<projection>\": expected at least one projected column, got an empty projection"},
      {{"a", "  ", "b"}, "expected a non-blank column name, got a blank column name at position 1"},
      {{"a", "b", "a"},
       "column \"a\": expected each projected column named once, got column 'a' "
       "projected more than once"},
  };
  for (const auto& c : cases) {
    auto r = derive(request("bad", 3, c.columns));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TavroError::Kind::Schema);
    EXPECT_NE(r.error().display().find(c.want), std::string::npos) << r.error().display();
  }
  auto empty = derive(request("empty", 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "training set over `empty` is empty: the projection yielded zero rows");
  EXPECT_EQ(count("1 = 1"), 0);
}

TEST_F(TrainingSetTest, AStatementsRowsAreProjectedAndSortedByTheColumns) {
  auto r = request("from_sql", 0, {"c", "a"});
  r.source = DerivationSql{
      "SELECT * FROM (VALUES (2, 'b', 0), (NULL, 'z', 0), (1, NULL, 0), (1, 'a', 0)) AS t(c, a, "
      "extra) ORDER BY a DESC -- the statement's own order does not count"};
  auto built = derive(std::move(r));
  ASSERT_OK(built);
  EXPECT_EQ(rows_of(built->row), (std::vector<std::string>{"-:z", "1:-", "1:a", "2:b"}));

  // A statement that would close the wrapper and run one of its own is
  // refused before anything runs or is begun.
  auto bad = request("injected", 0, {"c"});
  bad.source =
      DerivationSql{"SELECT 1 AS c) AS x; CREATE VIEW escaped AS SELECT * FROM (SELECT 1 AS c"};
  auto refused = derive(std::move(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(count("table_name = 'injected'"), 0);
  auto probe = conn_->query_arrow("SELECT * FROM escaped");
  EXPECT_FALSE(probe);

  // A query without rows leaves nothing behind.
  auto none = request("none", 0, {"c"});
  none.source = DerivationSql{"SELECT 1 AS c WHERE false"};
  auto empty = derive(std::move(none));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), TavroError::Kind::EmptyTrainingSet);
  EXPECT_EQ(count("table_name = 'none'"), 0);
}

}  // namespace
}  // namespace tavro::store
