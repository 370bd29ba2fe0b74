// Start-up recovery against real catalogs: two instances recovering one dead
// writer's table at once, and a ready table that lost only its sidecar.

#include "db/store/recovery/startup_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/recovery/version_recovery.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/failpoint.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using CatalogBackend = catalog::testing::Backend;

class StartupRecoveryTest : public ::testing::Test {
 protected:
  explicit StartupRecoveryTest(CatalogBackend b = CatalogBackend::Postgres) : place_(b) {}
  void SetUp() override {
    temp_.emplace("recov");
    dir_ = temp_->path();
    root_ = "file://" + dir_.string();
    registry_ = testing::registry_for(root_);
    engine_ = *engine::Engine::open({});
    for (auto& c : catalogs_) c.emplace(place_.open_migrated());
  }
  void TearDown() override {
    stores_.clear();
    for (auto& c : catalogs_) c->close();
  }
  // One instance: its own catalog connection, keeper and writer id.
  std::shared_ptr<ResultStore> store(int instance) {
    auto keeper = *catalog::LeaseKeeper::spawn(place_.connector(), catalog::LeaseTiming{});
    auto st = ResultStore::open(
        ResultStoreOptions{storage::StorageUrl::parse(root_).value(),
                           catalog::TenantCatalog(*catalogs_[instance], db::TenantBinding::make()),
                           registry_,
                           engine_,
                           catalog::LeaseTiming{},
                           keeper,
                           {},
                           {}});
    EXPECT_TRUE(st) << st.error().display();
    stores_.push_back(*st);
    return *st;
  }
  static fs::path local_path(const std::string& url) {
    return url.substr(std::size("file://") - 1);
  }
  std::optional<std::string> text(const std::string& sql) const {
    return catalog::testing::scalar_text(*catalogs_[0], sql);
  }
  // A whole table whose writer died just before its promotion.
  catalog::ResultTableRow orphan(ResultStore& st, const std::string& name) {
    NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    auto row = st.write_table(q, 8, testing::embedding_rows(50, 8), testing::finish_inputs());
    EXPECT_TRUE(row) << row.error().display();
    catalog::testing::exec(*catalogs_[0],
                           fmt::format("UPDATE result_tables SET status = 'building', "
                                       "lease_expires_at = '2000-01-01T00:00:00.000000Z', "
                                       "writer_id = 'dead' WHERE table_name = '{}'",
                                       name));
    return *row;
  }

  catalog::testing::CatalogPlace place_;
  std::optional<catalog::Catalog> catalogs_[2];
  fs::path dir_;
  std::optional<::tavro::testing::TempDir> temp_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
  std::shared_ptr<engine::Engine> engine_;
  std::vector<std::shared_ptr<ResultStore>> stores_;
};

TEST_F(StartupRecoveryTest, TwoInstancesRecoveringAtOnceClaimOnce) {
  auto a = store(0);
  auto b = store(1);
  for (int round = 0; round < 5; ++round) {
    const std::string name = fmt::format("t{}", round);
    orphan(*a, name);
    // Both instances listed the row while its lease was free.
    auto listed =
        db::run_unscoped([&] { return catalog::ResultRepo(a->catalog()).get_table(name); });
    ASSERT_TRUE(listed) << listed.error().display();
    std::optional<Result<BuildingRecoveryOutcome>> ra, rb;
    {
      std::jthread ta(
          [&] { ra = db::run_unscoped([&] { return recover_building_table(*a, *listed); }); });
      std::jthread tb(
          [&] { rb = db::run_unscoped([&] { return recover_building_table(*b, *listed); }); });
    }
    ASSERT_TRUE(*ra) << ra->error().display();
    ASSERT_TRUE(*rb) << rb->error().display();
    // Exactly one claimed and promoted; the other backed off.
    const int promoted = std::holds_alternative<BuildingRecoveryOutcome::Excluded>((*ra)->value) +
                         std::holds_alternative<BuildingRecoveryOutcome::Excluded>((*rb)->value);
    EXPECT_EQ(promoted, 1) << name;
    EXPECT_EQ(text(fmt::format("SELECT status FROM result_tables WHERE table_name = '{}'", name)),
              "ready");
    // The winner claimed under an id of its own, never a writer's.
    const auto writer =
        text(fmt::format("SELECT writer_id FROM result_tables WHERE table_name = '{}'", name));
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->find("/claim-") != std::string::npos) << *writer;
    EXPECT_NE(*writer, a->writer_id());
    EXPECT_NE(*writer, b->writer_id());
  }
}

TEST_F(StartupRecoveryTest, AReplacementBuildIsReapedAndItsRowRemoved) {
  auto a = store(0);
  orphan(*a, "r");
  catalog::testing::exec(*catalogs_[0],
                         "UPDATE result_tables SET replaces = 'other' WHERE table_name = 'r'");
  auto row = db::run_unscoped([&] { return catalog::ResultRepo(a->catalog()).get_table("r"); });
  ASSERT_TRUE(row) << row.error().display();
  ASSERT_TRUE(row->replaces);
  auto outcome = db::run_unscoped([&] { return recover_building_table(*a, *row); });
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(std::holds_alternative<BuildingRecoveryOutcome::Deleted>(outcome->value));
  EXPECT_FALSE(text("SELECT status FROM result_tables WHERE table_name = 'r'"));
  EXPECT_FALSE(fs::exists(local_path(row->parquet_path)));
}

TEST_F(StartupRecoveryTest, AMissingSidecarNeverDeletesBaseData) {
  auto a = store(0);
  NewResultTable q;
  q.table_name = "keep";
  q.source_id = "src";
  auto row = a->write_table(q, 8, testing::embedding_rows(50, 8), testing::finish_inputs());
  ASSERT_TRUE(row) << row.error().display();
  ASSERT_TRUE(row->definition_hash);
  const fs::path object = local_path(row->parquet_path);
  ASSERT_TRUE(fs::remove(fs::path(object).replace_extension("materialization.json")));
  auto recovered = recover_at_startup(*a);
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_EQ(text("SELECT status FROM result_tables WHERE table_name = 'keep'"), "ready");
  EXPECT_TRUE(fs::exists(object));
  EXPECT_EQ(catalog::testing::scalar_int(
                *catalogs_[0], "SELECT COUNT(*) FROM index_segments WHERE table_name = 'keep'"),
            1);
}

TEST_F(StartupRecoveryTest, TwoInstancesRecoveringVersionsAtOnceClaimEachOnce) {
  auto a = store(0);
  auto b = store(1);
  constexpr int kTables = 6;
  std::vector<storage::StorageUrl> manifests;
  for (int i = 0; i < kTables; ++i) {
    const std::string name = fmt::format("v{}", i);
    NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    auto row = a->write_table(q, 8, testing::embedding_rows(5, 8), testing::finish_inputs());
    ASSERT_OK(row);
    auto v = a->begin_version(*row);
    ASSERT_OK(v);
    VersionManifest m;
    m.version_format = 1;
    m.table = name;
    m.version = (*v)->version();
    m.definition_hash = "dh";
    m.delta = VersionDelta{ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}}, {}};
    m.identity = "id";
    auto url = put_version_object(**v, m);
    ASSERT_OK(url);
    manifests.push_back(*url);
    catalog::testing::exec(*catalogs_[0],
                           fmt::format("UPDATE result_table_versions SET writer_id = 'dead', "
                                       "lease_expires_at = '2000-01-01T00:00:00.000000Z' WHERE "
                                       "table_name = '{}'",
                                       name));
  }
  std::atomic<int> claims{0};
  arm_failpoint_call(failpoints::kRecoveryAfterVersionClaim, [&] { ++claims; });
  std::optional<Status> ra, rb;
  {
    std::jthread ta([&] { ra = db::run_unscoped([&] { return recover_building_versions(*a); }); });
    std::jthread tb([&] { rb = db::run_unscoped([&] { return recover_building_versions(*b); }); });
  }
  disarm_failpoints();
  ASSERT_OK(*ra);
  ASSERT_OK(*rb);
  // Each version was claimed by exactly one of the two, failed and reaped.
  EXPECT_EQ(claims.load(), kTables);
  EXPECT_EQ(
      catalog::testing::scalar_int(
          *catalogs_[0], "SELECT COUNT(*) FROM result_table_versions WHERE status = 'failed'"),
      kTables);
  for (const auto& url : manifests) EXPECT_FALSE(fs::exists(local_path(url.text()))) << url.text();
}

}  // namespace
}  // namespace tavro::store
