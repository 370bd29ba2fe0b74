// Two server instances on one Postgres catalog and one object-store root:
// what one publishes, drops or builds anew, the other's next statement
// sees, while a statement already running finishes on what it started
// with.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/storage/testing/storage_test_support.h"
#include "db/store/read/startup_registration.h"
#include "db/store/result_store.h"
#include "db/store/testing/result_read_env.h"
#include "db/store/testing/store_test_env.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using catalog::testing::CatalogPlace;
using testing::FragmentRow;

struct Instance {
  std::optional<catalog::Catalog> catalog;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<catalog::LeaseKeeper> keeper;
  std::shared_ptr<ResultStore> store;

  ~Instance() {
    store.reset();
    keeper.reset();
    if (catalog) catalog->close();
  }
};

class TwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fmt::format("s3://{}/{}", storage::testing::required("s3rver", "TAVRO_TEST_S3_BUCKET"),
                        ::tavro::testing::unique_name("two-"));
    place_.emplace(Backend::Postgres);
    place_->open_migrated().close();
    open(a_);
    open(b_);
  }

  void open(Instance& i) {
    auto c = place_->try_open();
    ASSERT_TRUE(c) << c.error().display();
    i.catalog.emplace(std::move(*c));
    i.engine = *engine::Engine::open({});
    i.keeper = *catalog::LeaseKeeper::spawn(place_->connector(), catalog::LeaseTiming{});
    ResultStoreOptions o{storage::StorageUrl::parse(root_).value(),
                         catalog::TenantCatalog(*i.catalog, db::TenantBinding::make()),
                         testing::registry_for(root_),
                         i.engine,
                         catalog::LeaseTiming{},
                         i.keeper,
                         {},
                         {}};
    auto store = ResultStore::open(std::move(o));
    ASSERT_TRUE(store) << store.error().display();
    i.store = std::move(*store);
  }

  catalog::ResultTableRow base_table(Instance& i, const std::string& name) {
    return testing::write_ready_table(*i.store, name);
  }

  std::string root_;
  std::optional<CatalogPlace> place_;
  Instance a_;
  Instance b_;
};

TEST_F(TwoInstancesTest, AStatementFinishesOnItsVersionAndTheNextSeesTheNew) {
  constexpr std::int64_t kRows = 60000;
  base_table(a_, "t");
  // The writer reads what it just finished, before any other object of
  // the root was read through its engine.
  duckdb::Connection a(engine::duckdb_of(*a_.engine));
  EXPECT_EQ(testing::query_rows(a, "SELECT count(*) FROM tavro.t"), "2");
  std::vector<FragmentRow> old_rows;
  for (std::int64_t i = 0; i < kRows; ++i) old_rows.push_back({fmt::format("o{}", i), "old", i});
  testing::publish_version(*a_.store, "t", {{"old", old_rows}});

  duckdb::Connection b(engine::duckdb_of(*b_.engine));
  // B has never seen the table: the lookup finds it in the catalog.
  auto running = b.SendQuery("SELECT label FROM tavro.t");
  ASSERT_FALSE(running->HasError()) << running->GetError();
  auto first = running->Fetch();
  ASSERT_TRUE(first && first->size() > 0);
  std::int64_t seen = static_cast<std::int64_t>(first->size());

  // A replaces every row while B's statement runs.
  testing::publish_version(*a_.store, "t", {{"new", {{"n1", "new", 1}, {"n2", "new", 2}}}}, {},
                           /*keep=*/false);
  std::int64_t other = 0;
  while (auto chunk = running->Fetch()) {
    if (chunk->size() == 0) break;
    for (duckdb::idx_t r = 0; r < chunk->size(); ++r)
      if (chunk->GetValue(0, r).ToString() != "old") ++other;
    seen += static_cast<std::int64_t>(chunk->size());
  }
  ASSERT_FALSE(running->HasError()) << running->GetError();
  EXPECT_EQ(seen, kRows);
  EXPECT_EQ(other, 0);
  running.reset();

  EXPECT_EQ(testing::query_rows(b, "SELECT label, count(*) FROM tavro.t GROUP BY label"), "new|2");

  // Dropped on A: gone for B's next statement, and from its listing.
  ASSERT_TRUE(catalog::ResultRepo(a_.store->catalog()).remove_table("t"));
  auto gone = testing::query_rows(b, "SELECT count(*) FROM tavro.t");
  EXPECT_TRUE(gone.find("does not exist") != std::string::npos) << gone;
  EXPECT_EQ(
      testing::query_rows(b, "SELECT count(*) FROM duckdb_tables() WHERE database_name = 'tavro'"),
      "0");

  // Built anew on A under the same name: B reads the new table, not a
  // cached shadow of the old one.
  base_table(a_, "t");
  EXPECT_EQ(testing::query_rows(b, "SELECT count(*), min(_row_id) FROM tavro.t"), "2|r0");
}

TEST_F(TwoInstancesTest, AnInstanceThatOpensListsEveryReadyTable) {
  base_table(a_, "t1");
  testing::publish_version(*a_.store, "t1", {{"f", {{"x1", "one", 1}}}});
  base_table(a_, "t2");
  {
    db::TenantScope scope(TenantId::random());
    base_table(a_, "mine");
  }
  duckdb::Connection b(engine::duckdb_of(*b_.engine));
  const std::string listing =
      "SELECT table_name FROM duckdb_tables() WHERE database_name = 'tavro'";
  EXPECT_EQ(testing::query_rows(b, listing), "");
  ASSERT_OK(register_existing_tables(*b_.store));
  // B's connection has no tenant: it lists the shared tables only.
  EXPECT_EQ(testing::query_rows(b, listing), "t1,t2");
  EXPECT_EQ(testing::query_rows(b, "SELECT label FROM tavro.t1"), "one");
}

}  // namespace
}  // namespace tavro::store
