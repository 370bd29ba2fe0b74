// The recovery sweeps over versions and ready tables, the live object sets
// they and reconcile rely on, and the start-up retry, on either catalog
// backend and a local root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/storage/storage_error.h"
#include "db/store/recovery/live_objects.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/recovery/version_recovery.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/testing/version_test_env.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
namespace fs = std::filesystem;

constexpr std::string_view kPast = "2000-01-01T00:00:00.000000Z";

class RecoverySweepsTest : public testing::VersionStoreTest {
 protected:
  RecoverySweepsTest() : VersionStoreTest("sweeps") {}
  void TearDown() override {
    disarm_failpoints();
    VersionStoreTest::TearDown();
  }

  static fs::path local(const storage::StorageUrl& url) {
    return fs::path(std::string(url.after_scheme()));
  }

  // A version of the table with its manifest, a data object and one segment
  // with a sidecar file; the objects it wrote.
  std::vector<storage::StorageUrl> write_version(BuildingVersion& v) {
    std::vector<storage::StorageUrl> objects;
    auto seg = append_segment_for_version(v, segment_with_file());
    EXPECT_TRUE(seg) << seg.error().display();
    auto manifest = put_version_object(v, manifest_of(v));
    EXPECT_TRUE(manifest) << manifest.error().display();
    objects.push_back(*manifest);
    auto data = *version_parquet_url(v.table_url(), v.version());
    std::ofstream(local(data)) << "data";
    objects.push_back(data);
    auto index = *segment_index_url(v.table_url(), *seg);
    objects.push_back(*segment_sidecar_url(index, "rowmap"));
    for (const auto& o : objects) EXPECT_TRUE(fs::exists(local(o))) << o.text();
    return objects;
  }
  std::int64_t publish_version(const std::string& table) {
    auto v = store_->begin_version(reread(table));
    EXPECT_TRUE(v) << v.error().display();
    write_version(**v);
    EXPECT_TRUE((*v)->publish("id", "[]", 2, 0));
    return (*v)->version();
  }
  // A building version whose writer died: the row is no longer its writer's
  // and its lease has run out.
  std::pair<std::int64_t, std::vector<storage::StorageUrl>> abandon_version(
      const std::string& table) {
    auto v = store_->begin_version(reread(table));
    EXPECT_TRUE(v) << v.error().display();
    auto objects = write_version(**v);
    const std::int64_t n = (*v)->version();
    run(
        fmt::format("UPDATE result_table_versions SET writer_id = 'dead', lease_expires_at = '{}' "
                    "WHERE table_name = '{}' AND version = {}",
                    kPast, table, n));
    return {n, objects};
  }
};
INSTANTIATE_TEST_SUITE_P(Both, RecoverySweepsTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(RecoverySweepsTest, AnAbandonedVersionIsFailedAndReapedAndTheTableKeepsItsVersion) {
  ready_table("t");
  const auto published = publish_version("t");
  const auto [dead, objects] = abandon_version("t");
  // Another table's version whose writer is alive keeps everything.
  ready_table("u");
  auto live = store_->begin_version(reread("u"));
  ASSERT_TRUE(live) << live.error().display();
  const auto live_objects = write_version(**live);

  ASSERT_OK(db::run_unscoped([&] { return recover_building_versions(*store_); }));
  EXPECT_EQ(version_status("t", dead), "failed");
  for (const auto& o : objects) EXPECT_FALSE(fs::exists(local(o))) << o.text();
  EXPECT_EQ(
      one(fmt::format("SELECT COUNT(*) FROM index_segments WHERE table_name = 't' AND version = {}",
                      dead)),
      "0");
  const auto t = reread("t");
  EXPECT_EQ(t.status, "ready");
  EXPECT_EQ(t.current_version, published);
  EXPECT_EQ(version_status("t", published), "ready");
  EXPECT_TRUE(fs::exists(
      local(*version_manifest_url(storage::StorageUrl::parse(t.parquet_path).value(), published))));
  EXPECT_EQ(version_status("u", (*live)->version()), "building");
  for (const auto& o : live_objects) EXPECT_TRUE(fs::exists(local(o))) << o.text();

  // A second sweep finds nothing left to do.
  ASSERT_OK(db::run_unscoped([&] { return recover_building_versions(*store_); }));
  EXPECT_EQ(version_status("u", (*live)->version()), "building");
}

TEST_P(RecoverySweepsTest, VersionRecoveryClaimsUnderAFreshIdThatAStalledWriterCannotPass) {
  ready_table("t");
  // A writer of this very store that stalled past its lease: its row still
  // carries the store's own writer id.
  auto begun =
      catalog::VersionRepo(store_->catalog())
          .begin_version("t", std::nullopt, store_->writer_id(), catalog::now_stamp(),
                         catalog::Duration::seconds(30), catalog::RowTenantScope::no_tenant());
  ASSERT_TRUE(begun) << begun.error().display();
  run(
      fmt::format("UPDATE result_table_versions SET lease_expires_at = '{}' WHERE table_name = "
                  "'t' AND version = {}",
                  kPast, begun->version));
  const auto stalled = catalog::BuildingVersionRef::scoped_triple(
      "t", begun->version, store_->writer_id(), std::nullopt);

  std::optional<Status> stalled_write;
  std::string claimer;
  arm_failpoint_call(failpoints::kRecoveryAfterVersionClaim, [&] {
    claimer = one("SELECT writer_id FROM result_table_versions WHERE table_name = 't'");
    // The stalled writer wakes up between the claim and the reap.
    stalled_write = catalog::VersionRepo(store_->catalog())
                        .transition_building(stalled, "lease_expires_at = lease_expires_at", {});
  });
  ASSERT_OK(db::run_unscoped([&] { return recover_building_versions(*store_); }));
  ASSERT_TRUE(stalled_write.has_value()) << "recovery never claimed the version";
  EXPECT_TRUE(claimer.starts_with(store_->writer_id() + "/claim-")) << claimer;
  ASSERT_FALSE(*stalled_write) << "a stalled writer passed its guard after the claim";
  EXPECT_TRUE(stalled_write->error().as<TavroError::LeaseLost>())
      << stalled_write->error().display();
  EXPECT_EQ(version_status("t", begun->version), "failed");
}

TEST_P(RecoverySweepsTest, ACurrentVersionThatLostItsManifestRollsBackToItsParent) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> lost;  // manifests deleted
    std::optional<std::int64_t> current;
    std::vector<std::string> statuses;      // of each version afterwards, from 0
    std::vector<std::int64_t> failed = {};  // versions failed before recovery runs
  };
  const Case cases[] = {
      {"intact", {}, 1, {"ready", "ready"}},
      {"current", {1}, 0, {"ready", "failed"}},
      {"both", {1, 0}, std::nullopt, {"failed", "failed"}},
      {"only_parent", {0}, 1, {"ready", "ready"}},
      // The roll-back passes over a failed ancestor to the nearest ready one.
      {"failed_ancestor", {2}, 0, {"ready", "failed", "failed"}, {1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto row = ready_table(k.name);
    const auto versions = static_cast<std::int64_t>(k.statuses.size());
    for (std::int64_t v = 0; v < versions; ++v) publish_version(k.name);
    for (std::int64_t v : k.failed)
      run(
          fmt::format("UPDATE result_table_versions SET status = 'failed' WHERE table_name = '{}' "
                      "AND version = {}",
                      k.name, v));
    const auto url = storage::StorageUrl::parse(row.parquet_path).value();
    for (std::int64_t v : k.lost) ASSERT_TRUE(fs::remove(local(*version_manifest_url(url, v))));
    ASSERT_OK(recover_at_startup(*store_));
    const auto after = reread(k.name);
    EXPECT_EQ(after.status, "ready");
    EXPECT_EQ(after.current_version, k.current);
    for (std::int64_t v = 0; v < versions; ++v)
      EXPECT_EQ(version_status(k.name, v), k.statuses[static_cast<std::size_t>(v)]) << v;
    // Nothing is deleted: the data of every version and the table stay.
    EXPECT_TRUE(fs::exists(local(url)));
    for (std::int64_t v = 0; v < versions; ++v)
      EXPECT_TRUE(fs::exists(local(*version_parquet_url(url, v)))) << v;
  }
}

TEST_P(RecoverySweepsTest, LiveObjectsAreTheRowsObjectsAndOnlyTheirLiveVersions) {
  const auto row = ready_table("t");
  const auto url = storage::StorageUrl::parse(row.parquet_path).value();
  publish_version("t");                      // 0: ready
  const auto failed = abandon_version("t");  // 1: failed below
  ASSERT_OK(db::run_unscoped([&] { return recover_building_versions(*store_); }));
  const auto expired = abandon_version("t");  // 2: building, lease run out
  auto key = [&](const storage::StorageUrl& u) {
    return *relative_object_key(store_->root_text(), u.text());
  };
  auto version_keys = [&](std::int64_t v) {
    return std::vector<std::string>{key(*version_manifest_url(url, v)),
                                    key(*version_parquet_url(url, v)),
                                    key(*version_deletes_url(url, v))};
  };
  auto live = table_live_objects(*store_, {row}, {});
  ASSERT_OK(live);
  EXPECT_TRUE(live->contains(key(url)));
  EXPECT_TRUE(live->contains(*relative_object_key(
      store_->root_text(), *swap_url_extension_text(url.text(), "materialization.json"))));
  for (const auto& k : version_keys(0)) EXPECT_TRUE(live->contains(k)) << k;
  for (const auto& k : version_keys(failed.first)) EXPECT_FALSE(live->contains(k)) << k;
  for (const auto& k : version_keys(expired.first)) EXPECT_FALSE(live->contains(k)) << k;
  // Each segment of the table or of a live version: its index path and five
  // sidecar names, whatever exists; a dead version's segments are not live.
  auto segments = catalog::SegmentRepo(store_->catalog()).list_segments("t");
  ASSERT_OK(segments);
  auto segment_keys = [&](const catalog::SegmentRow& seg) {
    std::vector<std::string> keys{*relative_object_key(store_->root_text(), seg.index_path)};
    for (std::string_view kind : kSegmentSidecarFiles)
      keys.push_back(*relative_object_key(store_->root_text(),
                                          *segment_sidecar_url_text(seg.index_path, kind)));
    return keys;
  };
  const catalog::SegmentRow* expired_segment = nullptr;
  for (const auto& seg : *segments) {
    const bool dead = seg.version == expired.first;
    if (dead) expired_segment = &seg;
    for (const auto& k : segment_keys(seg)) EXPECT_EQ(live->contains(k), !dead) << k;
  }
  ASSERT_TRUE(expired_segment);
  // While its writer holds the lease, a building version is live.
  run(fmt::format(
      "UPDATE result_table_versions SET lease_expires_at = '2999-01-01T00:00:00.000000Z' "
      "WHERE table_name = 't' AND version = {}",
      expired.first));
  live = table_live_objects(*store_, {}, {row});
  ASSERT_OK(live);
  for (const auto& k : version_keys(expired.first)) EXPECT_TRUE(live->contains(k)) << k;
  for (const auto& k : segment_keys(*expired_segment)) EXPECT_TRUE(live->contains(k)) << k;

  // A row outside the root adds nothing; one whose URL does not parse fails.
  auto elsewhere = row;
  elsewhere.table_name = "nowhere";
  elsewhere.parquet_path = "file:///elsewhere/x.parquet";
  live = table_live_objects(*store_, {elsewhere}, {});
  ASSERT_OK(live);
  EXPECT_TRUE(live->empty());
  elsewhere.parquet_path = "nosuchscheme://bucket/x.parquet";
  EXPECT_FALSE(table_live_objects(*store_, {elsewhere}, {}));
}

TEST_P(RecoverySweepsTest, ClassifyingABuildingTableChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(const catalog::ResultTableRow&)> damage;
    BuildingClass::Kind kind;
  };
  auto remove_ext = [&](std::string_view ext) {
    return [this, ext](const catalog::ResultTableRow& r) {
      auto url = storage::StorageUrl::parse(r.parquet_path).value();
      ASSERT_TRUE(fs::remove(ext.empty() ? local(url) : local(*segment_sidecar_url(url, ext))));
    };
  };
  const Case cases[] = {
      {"whole", [](const auto&) {}, BuildingClass::Kind::Promote},
      {"no_parquet", remove_ext(""), BuildingClass::Kind::ParquetMissing},
      {"no_sidecar", remove_ext("materialization.json"), BuildingClass::Kind::Reap},
      {"torn",
       [this](const catalog::ResultTableRow& r) {
         auto p = local(storage::StorageUrl::parse(r.parquet_path).value());
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       BuildingClass::Kind::Reap},
      {"replacement",
       [this](const catalog::ResultTableRow& r) {
         run(fmt::format("UPDATE result_tables SET replaces = 'x' WHERE table_name = '{}'",
                         r.table_name));
       },
       BuildingClass::Kind::Reap},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto written = ready_table(k.name);
    run(
        fmt::format("UPDATE result_tables SET status = 'building', lease_expires_at = '{}' WHERE "
                    "table_name = '{}'",
                    kPast, k.name));
    k.damage(written);
    const auto row = reread(k.name);
    auto cls = classify_building_table(*store_, row);
    ASSERT_OK(cls);
    EXPECT_EQ(cls->kind, k.kind);
    if (k.kind == BuildingClass::Kind::Promote) {
      EXPECT_EQ(cls->row_count, 2u);
      EXPECT_TRUE(
          cls->keys.contains(*relative_object_key(store_->root_text(), written.parquet_path)));
    }
    EXPECT_EQ(reread(k.name).status, "building");
  }
}

TEST_P(RecoverySweepsTest, APromotedEmbeddingTableGetsItsIndexRebuiltAsOneSegment) {
  struct Case {
    std::string name;
    int recorded_width;  // the row's dimensions; the vectors are 2 wide
    std::vector<std::string> segment_rows;
  };
  const Case cases[] = {
      {"rebuilt", 2, {"2"}},
      // A rebuild that cannot succeed does not stop the promotion.
      {"width_mismatch", 3, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto row = ready_table(k.name);
    run(
        fmt::format("UPDATE result_tables SET status = 'building', writer_id = 'dead', "
                    "lease_expires_at = '{}', dimensions = {} WHERE table_name = '{}'",
                    kPast, k.recorded_width, k.name));
    ASSERT_OK(recover_at_startup(*store_));
    EXPECT_EQ(reread(k.name).status, "ready");
    EXPECT_EQ(
        column(fmt::format("SELECT row_count FROM index_segments WHERE table_name = '{}'", k.name)),
        k.segment_rows);
  }
}

TEST(StartupRetry, TransientErrorsAreRetriedAndNeverFailTheOpen) {
  auto unavailable = [] {
    return TavroError::backend(BackendError::Unavailable{"connection refused"});
  };
  auto network = [] {
    return storage::to_tavro_error(storage::storage_error_from_object_store(
        objstore::Error{objstore::ErrorKind::Network, "connection reset by peer", "t.parquet"},
        "t.parquet"));
  };
  auto denied = [] {
    return storage::to_tavro_error(storage::storage_error_from_object_store(
        objstore::Error{objstore::ErrorKind::PermissionDenied, "denied", "t.parquet"},
        "t.parquet"));
  };
  auto config = [] { return TavroError::config("bad"); };
  struct Case {
    std::string name;
    std::vector<std::function<TavroError()>> errors;  // then success
    bool ok;
    int calls;
  };
  const Case cases[] = {
      {"first_try", {}, true, 1},
      {"catalog_back", {unavailable, unavailable}, true, 3},
      {"store_back", {network}, true, 2},
      {"store_refuses", {denied}, false, 1},
      {"never_back",
       {unavailable, unavailable, unavailable, unavailable, unavailable, unavailable},
       true,
       4},
      {"real_error", {config}, false, 1},
      {"real_after_transient", {unavailable, config}, false, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int calls = 0;
    auto r = retry_startup_step(
        [&]() -> Status {
          const auto i = static_cast<std::size_t>(calls++);
          if (i < k.errors.size()) return fail(k.errors[i]());
          return {};
        },
        StartupRetry{4, std::chrono::milliseconds(1)});
    EXPECT_EQ(r.has_value(), k.ok);
    EXPECT_EQ(calls, k.calls);
  }
}

}  // namespace
}  // namespace tavro::store
