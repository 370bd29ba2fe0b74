// Training-set derivation from batches in memory: the projection is checked
// first, a ready training set of the same definition and inputs whose
// object still exists is reused instead of built, and an empty result
// leaves no table behind.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/definition_hash.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/training_set.h"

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
    auto st = ResultStore::open(
        ResultStoreOptions{storage::StorageUrl::parse(root).value(),
                           catalog::TenantCatalog(*catalog_, db::TenantBinding::make()),
                           testing::registry_for(root),
                           *engine::Engine::open({}),
                           catalog::LeaseTiming{},
                           nullptr,
                           {},
                           {}});
    ASSERT_TRUE(st) << st.error().display();
    store_ = *st;
  }
  void TearDown() override {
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
  std::shared_ptr<ResultStore> store_;
};

TEST_F(TrainingSetTest, BuildsOnceThenReusesWhileTheObjectExists) {
  auto first = derive_training_set(*store_, request("ts1", 5));
  ASSERT_OK(first);
  EXPECT_TRUE(std::holds_alternative<DerivedTrainingSet::Built>(first->outcome));
  EXPECT_EQ(first->row.status, "ready");
  EXPECT_EQ(first->row.row_count, 5);
  EXPECT_EQ(first->row.kind, catalog::ResultTableKind::TrainingSet);
  EXPECT_EQ(first->row.definition_hash, first->definition_hash);

  auto second = derive_training_set(*store_, request("ts2", 5));
  ASSERT_OK(second);
  ASSERT_TRUE(std::holds_alternative<DerivedTrainingSet::Reused>(second->outcome));
  EXPECT_EQ(std::get<DerivedTrainingSet::Reused>(second->outcome).table, "ts1");
  EXPECT_EQ(count("table_name = 'ts2'"), 0);

  // Its object gone, the old table is passed over and a new one is built.
  fs::remove(fs::path(first->row.parquet_path.substr(7)));
  auto third = derive_training_set(*store_, request("ts3", 4));
  ASSERT_OK(third);
  EXPECT_TRUE(std::holds_alternative<DerivedTrainingSet::Built>(third->outcome));
  EXPECT_EQ(third->row.row_count, 4);
}

TEST_F(TrainingSetTest, ATableOfAnotherKindIsNeverReused) {
  auto built = derive_training_set(*store_, request("ts1", 3));
  ASSERT_OK(built);
  catalog::testing::exec(*catalog_,
                         "UPDATE result_tables SET kind = 'statement' WHERE table_name = 'ts1'");
  auto again = derive_training_set(*store_, request("ts2", 3));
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
    auto r = derive_training_set(*store_, request("bad", 3, c.columns));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TavroError::Kind::Schema);
    EXPECT_NE(r.error().display().find(c.want), std::string::npos) << r.error().display();
  }
  auto empty = derive_training_set(*store_, request("empty", 0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "training set over `empty` is empty: the projection yielded zero rows");
  EXPECT_EQ(count("1 = 1"), 0);
}

}  // namespace
}  // namespace tavro::store
