// Finishing a building table on both catalog backends over a local result
// root: the promoted row, its sidecar, the lease and guard outcomes, and
// deleting a retired table's objects after the catalog swap.

#include "db/store/write/building_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/catalog/lease/lease_keeper.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/storage/testing/storage_test_support.h"
#include "db/store/manifest/digest.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/failpoint.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/engine.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using catalog::testing::RepoTest;
using catalog::testing::tenant_a;

constexpr catalog::Duration kLease = catalog::Duration::seconds(60);

class BuildingTableTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    engine_ = *engine::Engine::open({});
    conn_ = *engine_->connect();
  }
  catalog::TenantCatalog tc(std::optional<TenantId> t = std::nullopt) const {
    return catalog::TenantCatalog(c(), db::TenantBinding::make(t));
  }
  std::string url_of(const std::string& name) const {
    return fmt::format("{}/tables/{}.parquet", root_.root, name);
  }
  // Writes the table's Parquet object and begins its building row.
  std::unique_ptr<BuildingTable> begin(const std::string& name,
                                       std::optional<std::string> replaces = std::nullopt,
                                       std::optional<TenantId> tenant = std::nullopt,
                                       bool write_object = true) {
    if (write_object) {
      std::filesystem::create_directories(root_.dir / "tables");
      auto ok = conn_->execute(
          fmt::format("COPY (SELECT range AS a FROM range(100)) TO '{}' (FORMAT parquet, "
                      "ROW_GROUP_SIZE 40)",
                      (root_.dir / "tables" / (name + ".parquet")).string()));
      EXPECT_OK(ok);
    }
    catalog::BuildingTableSpec s;
    s.table_name = name;
    s.source_id = "src";
    s.kind = catalog::ResultTableKind::Statement;
    s.parquet_path = url_of(name);
    s.created_at = catalog::now_stamp();
    s.writer_id = "w1";
    s.replaces = replaces;
    s.lease = kLease;
    auto b = catalog::ResultRepo(tc(tenant)).begin_building(s);
    EXPECT_OK(b);
    return std::make_unique<BuildingTable>(tc(), *root_.registry, name,
                                           storage::StorageUrl::parse(url_of(name)).value(), "w1",
                                           tenant, kLease, WriterLease{}, replaces);
  }
  Result<catalog::ResultTableRow> finish(std::unique_ptr<BuildingTable> t,
                                         std::int64_t rows = 100) {
    return BuildingTable::finish(std::move(t),
                                 {InputAnchor{"src", "v1", AnchorKind::SourceVersion}},
                                 ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}},
                                 materialization_env_host(), rows);
  }
  // The store path of an object under the root.
  std::string obj(const std::string& rel) const { return *root_.url(rel).object_path(); }
  std::string status(const std::string& name) const {
    auto v = column(fmt::format("SELECT status FROM result_tables WHERE table_name = '{}'", name));
    return v.empty() ? "<none>" : v.front();
  }

  storage::testing::BackendRoot root_{storage::testing::Backend::Local};
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::Connection> conn_;
};
INSTANTIATE_TEST_SUITE_P(Both, BuildingTableTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(BuildingTableTest, FinishPromotesWithItsManifestBesideTheObject) {
  auto row = finish(begin("t", std::nullopt, tenant_a()));
  ASSERT_OK(row);
  EXPECT_EQ(row->status, "ready");
  EXPECT_EQ(row->row_count, 100);
  EXPECT_EQ(row->input_anchors_json, R"([{"source":"src","anchor":"v1","kind":"source_version"}])");
  const auto sidecar = root_.dir / "tables" / "t.materialization.json";
  ASSERT_TRUE(std::filesystem::exists(sidecar));
  auto text = root_.handle("tables").get(obj("tables/t.materialization.json"));
  ASSERT_OK(text);
  auto manifest = MaterializationManifest::deserialize(*text);
  ASSERT_OK(manifest);
  EXPECT_EQ(row->definition_hash, manifest->definition_hash);
  EXPECT_EQ(manifest->leaves.size(), 1u);
  auto object = root_.handle("tables").get(obj("tables/t.parquet"));
  EXPECT_EQ(manifest->artifact, sha256_hex(*object));
  EXPECT_EQ(manifest->produced_by, process_identity());
}

TEST_P(BuildingTableTest, LeaseAndGuardOutcomes) {
  // The ended flag set: LeaseLost before any statement; the row stays building.
  auto ended = begin("ended");
  ended->lease_state().ended->store(true);
  auto r1 = finish(std::move(ended));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is<TavroError::LeaseLost>());
  EXPECT_EQ(status("ended"), "building");

  // Taken over: the heartbeat misses, and the drop leaves the row alone.
  auto taken = begin("taken");
  run("UPDATE result_tables SET writer_id = 'w2' WHERE table_name = 'taken'");
  auto r2 = finish(std::move(taken));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "result table `taken`: lease lost to another writer");
  EXPECT_EQ(status("taken"), "building");

  // An object that is no Parquet file: attestation fails and the row ends failed.
  auto broken = begin("broken", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(root_.handle("tables").put(obj("tables/broken.parquet"), "not parquet"));
  auto r3 = finish(std::move(broken));
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().display().starts_with("Catalog error: parquet footer unreadable: "))
      << r3.error().display();
  EXPECT_EQ(status("broken"), "failed");
  EXPECT_FALSE(std::filesystem::exists(root_.dir / "tables" / "broken.materialization.json"));

  // A count the catalog cannot record is refused before promotion.
  auto huge = begin("huge");
  auto r4 = finish(std::move(huge), std::int64_t{INT32_MAX} + 1);
  ASSERT_FALSE(r4);
  EXPECT_EQ(status("huge"), "failed");

  // Dropped unfinished: failed.
  begin("dropped").reset();
  EXPECT_EQ(status("dropped"), "failed");
}

// A writer registered with the lease keeper trusts its lease only while the
// keeper keeps it: once the keeper is gone, finish refuses before any
// statement and the row is left to its lease.
TEST_P(BuildingTableTest, FinishRefusesALeaseTheKeeperNoLongerKeeps) {
  auto keeper = catalog::LeaseKeeper::spawn(
      place.connector(), {catalog::Duration::seconds(3), catalog::Duration::seconds(1)});
  ASSERT_TRUE(keeper) << keeper.error().display();
  auto kept = begin("kept");
  auto gone = begin("gone");
  WriterLease kept_lease;
  kept_lease.hold = (*keeper)->hold({catalog::LeaseHold::Table{"kept", "w1"}});
  WriterLease gone_lease;
  gone_lease.hold = (*keeper)->hold({catalog::LeaseHold::Table{"gone", "w1"}});
  auto with = [&](const std::string& name, WriterLease lease) {
    return std::make_unique<BuildingTable>(tc(), *root_.registry, name,
                                           storage::StorageUrl::parse(url_of(name)).value(), "w1",
                                           std::nullopt, kLease, std::move(lease));
  };
  kept->lease_state().ended->store(true);  // replaced by the guards below
  gone->lease_state().ended->store(true);
  kept.reset();
  gone.reset();
  auto r1 = finish(with("kept", std::move(kept_lease)));
  ASSERT_TRUE(r1) << r1.error().display();
  ASSERT_TRUE((*keeper)->shutdown(catalog::Duration::seconds(5)));
  auto r2 = finish(with("gone", std::move(gone_lease)));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is<TavroError::LeaseLost>());
  EXPECT_EQ(status("gone"), "building");
}

// A promotion that misses its row is the writer's failure, whatever the
// row's state, unless recovery promoted this very row already: the row
// failed before the commit, or the table it replaces is still being built
// by another writer under a live lease. Each miss is an error, and both
// rows stay as they were.
TEST_P(BuildingTableTest, AFinishThatMissesItsRowIsAnError) {
  auto failed = begin("failed_first");
  arm_failpoint_call(failpoints::kBeforePromotionCommit, [&] {
    run("UPDATE result_tables SET status = 'failed' WHERE table_name = 'failed_first'");
  });
  auto r1 = finish(std::move(failed));
  disarm_failpoints();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().debug(), R"(CasFailed { table: "failed_first", status: "failed" })");
  EXPECT_EQ(status("failed_first"), "failed");

  auto other = begin("old");
  other->lease_state().ended->store(true);  // another writer's row from here on
  run("UPDATE result_tables SET writer_id = 'w2' WHERE table_name = 'old'");
  auto replacing = begin("old__next", "old");
  auto r2 = finish(std::move(replacing));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().debug(), R"(CasFailed { table: "old", status: "building" })");
  EXPECT_EQ(status("old"), "building");
  EXPECT_EQ(status("old__next"), "building");
  EXPECT_EQ(column("SELECT writer_id FROM result_tables WHERE table_name = 'old'"),
            std::vector<std::string>{"w2"});
}

TEST_P(BuildingTableTest, DeleteObjectsAfterTheCatalogSwap) {
  auto t = begin("t");
  auto ref = t->row_ref();
  catalog::SegmentRepo segments(tc());
  for (int i = 0; i < 2; ++i) {
    const std::string index = fmt::format("{}/tables/t.s{}.usearch", root_.root, i);
    ASSERT_TRUE(*segments.insert_segment(ref, i, index, 10));
    for (std::string_view ext : kSegmentSidecarFiles) {
      if (i == 0 || ext != "threshold") {  // one file already absent
        ASSERT_TRUE(root_.handle("tables").put(obj(fmt::format("tables/t.s{}.{}", i, ext)), "x"));
      }
    }
  }
  ASSERT_TRUE(root_.handle("tables").put(obj("tables/t.materialization.json"), "{}"));
  ASSERT_TRUE(catalog::ResultRepo(tc()).mark_failed(ref));
  StoreObjects store{root_.root, *root_.registry, tc()};
  auto out = delete_objects_after_cas(store, storage::StorageUrl::parse(url_of("t")).value(), ref);
  ASSERT_OK(out);
  EXPECT_EQ(out->deleted.size(), 2u + 5u + 4u);
  EXPECT_TRUE(out->deleted.contains("tables/t.parquet"));
  EXPECT_TRUE(out->deleted.contains("tables/t.s1.rawf32"));
  EXPECT_FALSE(out->deleted.contains("tables/t.s1.threshold"));
  EXPECT_TRUE(out->failed.empty());
  EXPECT_EQ(segments.list_segments("t")->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root_.dir / "tables" / "t.s0.usearch"));
  t->lease_state().ended->store(true);

  // Every object already absent: success with nothing recorded.
  auto again =
      delete_objects_after_cas(store, storage::StorageUrl::parse(url_of("t")).value(), ref);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deleted.empty() && again->failed.empty());
}

}  // namespace
}  // namespace tavro::store
