// Crash safety of the write path: a writer in a child process is killed
// with SIGKILL at each failpoint, and the result root and catalog it leaves
// are inspected after reopening: every ready table's objects exist and match
// its manifest, nothing of an already ready table is gone, and no building
// row is left without a lease that will run out and free it for recovery.
// Both catalog backends, a local root and the S3 emulator. The version
// road gets the same treatment: whatever step its writer dies at, the
// published versions stay readable and match their manifests, and nothing
// half-written becomes current.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/manifest/streamed_digest.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/testing/child_process.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/testing/version_road.h"
#include "db/store/write/failpoint.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using CatalogBackend = catalog::testing::Backend;
using RootBackend = storage::testing::Backend;

struct Point {
  std::string_view name;
  std::string_view status;     // of the killed writer's table afterwards
  std::string_view recovered;  // after start-up recovery, its lease run out
};
constexpr Point kPoints[] = {
    {failpoints::kAfterBegin, "building", "failed"},
    {failpoints::kMidUpload, "building", "failed"},
    {failpoints::kAfterParquetClose, "building", "failed"},
    {failpoints::kBetweenSegmentRowAndSidecars, "building", "failed"},
    {failpoints::kAfterFinishHeartbeat, "building", "failed"},
    {failpoints::kAfterManifestWrite, "building", "ready"},
    {failpoints::kBeforePromotionCommit, "building", "ready"},
    {failpoints::kAfterPromotionCommit, "ready", "ready"},
    {failpoints::kAfterMarkFailed, "failed", "failed"},
};

using Param = std::tuple<CatalogBackend, RootBackend, std::size_t>;

class CrashSafetyTest : public ::testing::TestWithParam<Param> {
 protected:
  CrashSafetyTest() : place_(std::get<0>(GetParam())) {}
  void SetUp() override {
    root_ = testing::fresh_root(std::get<1>(GetParam()), "crash", dir_);
    registry_ = testing::registry_for(root_);
    engine_ = *engine::Engine::open({});
    catalog_.emplace(place_.open_migrated());
  }
  void TearDown() override {
    catalog_->close();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool postgres() const { return std::get<0>(GetParam()) == CatalogBackend::Postgres; }
  catalog::TenantCatalog tc() const {
    return catalog::TenantCatalog(*catalog_, db::TenantBinding::make());
  }

  std::shared_ptr<ResultStore> open_store() {
    std::shared_ptr<catalog::LeaseKeeper> keeper;
    if (postgres())
      keeper = *catalog::LeaseKeeper::spawn(place_.connector(), catalog::LeaseTiming{});
    auto st = ResultStore::open(ResultStoreOptions{storage::StorageUrl::parse(root_).value(),
                                                   tc(),
                                                   registry_,
                                                   engine_,
                                                   catalog::LeaseTiming{},
                                                   keeper,
                                                   {},
                                                   {}});
    EXPECT_TRUE(st) << st.error().display();
    return st ? *st : nullptr;
  }

  // A store of this process, for the table that must survive the crash.
  catalog::ResultTableRow write_ready(const std::string& name) {
    auto st = open_store();
    NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    auto row = st->write_table(q, 8, testing::embedding_rows(500, 8), testing::finish_inputs());
    EXPECT_TRUE(row) << row.error().display();
    return *row;
  }

  // Runs the writer child to the point; its exit status.
  int run_child(std::string_view point, std::string_view mode = "") {
    std::vector<std::string> args = {TAVRO_STORE_CRASH_WRITER, testing::child_catalog_where(place_),
                                     root_, std::string(point), "t"};
    if (!mode.empty()) args.emplace_back(mode);
    return testing::run_child_process(std::move(args));
  }

  std::optional<std::string> text(const std::string& sql) const {
    return catalog::testing::scalar_text(*catalog_, sql);
  }

  // The table's object and manifest exist and the manifest attests the
  // object's bytes as they are now.
  void expect_attested(const catalog::ResultTableRow& row) {
    SCOPED_TRACE(row.table_name);
    auto url = storage::StorageUrl::parse(row.parquet_path).value();
    auto handle = storage::ObjectStoreHandle::resolve(*registry_, url);
    ASSERT_TRUE(handle);
    auto digests = digest_parquet_object(*handle, *url.object_path());
    ASSERT_TRUE(digests) << digests.error().display();
    auto body = handle->get(*url.object_path_with_extension("materialization.json"));
    ASSERT_TRUE(body) << body.error().display();
    auto manifest = MaterializationManifest::deserialize(*body);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->artifact, digests->artifact);
    EXPECT_EQ(manifest->leaves, digests->leaves);
    EXPECT_EQ(row.definition_hash, manifest->definition_hash);
  }

  catalog::testing::CatalogPlace place_;
  std::optional<catalog::Catalog> catalog_;
  fs::path dir_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
  std::shared_ptr<engine::Engine> engine_;
};

TEST_P(CrashSafetyTest, AWriterKilledAtThePointLeavesARecoverableState) {
  const Point& point = kPoints[std::get<2>(GetParam())];
  const auto keep = write_ready("keep");
  const auto keep_segments = catalog::SegmentRepo(tc()).list_segments("keep");
  ASSERT_TRUE(keep_segments);

  // An SQLite catalog is one process's at a time.
  catalog_->close();
  const int status = run_child(point.name);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer did not reach " << point.name << " (status " << status << ")";

  // Reopened.
  catalog_.emplace(place_.open());
  EXPECT_EQ(text("SELECT status FROM result_tables WHERE table_name = 't'").value_or("<none>"),
            point.status);

  // Every ready table is whole and attested; the one ready before is untouched.
  auto ready = catalog::ResultRepo(tc()).list_by_status("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->size(), point.status == "ready" ? 2u : 1u);
  for (const auto& row : *ready) expect_attested(row);
  auto segments = catalog::SegmentRepo(tc()).list_segments("keep");
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->size(), keep_segments->size());
  EXPECT_EQ(text("SELECT parquet_path FROM result_tables WHERE table_name = 'keep'"),
            keep.parquet_path);

  // A building row always carries a lease; once it runs out, recovery finds it.
  EXPECT_EQ(catalog::testing::scalar_int(
                *catalog_,
                "SELECT COUNT(*) FROM result_tables WHERE status = 'building' AND "
                "lease_expires_at IS NULL"),
            0);
  if (point.status == "building") {
    catalog::testing::exec(
        *catalog_,
        "UPDATE result_tables SET lease_expires_at = '2000-01-01T00:00:00.000000Z' "
        "WHERE status = 'building'");
    auto free = catalog::ResultRepo(tc()).list_building_by_lease(false, true);
    ASSERT_TRUE(free) << free.error().display();
    ASSERT_EQ(free->size(), 1u);
    EXPECT_EQ(free->front().table_name, "t");
  }

  // Restarted: recovery promotes what is whole and reaps the rest, and
  // leaves every other table as it was. A second run finds nothing to do.
  auto store = open_store();
  ASSERT_TRUE(store);
  for (int run = 0; run < 2; ++run) {
    auto recovered = recover_at_startup(*store);
    ASSERT_TRUE(recovered) << recovered.error().display();
  }
  EXPECT_EQ(text("SELECT status FROM result_tables WHERE table_name = 't'").value_or("<none>"),
            point.recovered);
  ready = catalog::ResultRepo(tc()).list_by_status("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->size(), point.recovered == "ready" ? 2u : 1u);
  for (const auto& row : *ready) expect_attested(row);
  segments = catalog::SegmentRepo(tc()).list_segments("keep");
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->size(), keep_segments->size());
  if (point.status == "building" && point.recovered == "failed") {
    // A reaped table's own objects are gone.
    const auto t_path = text("SELECT parquet_path FROM result_tables WHERE table_name = 't'");
    ASSERT_TRUE(t_path);
    auto url = storage::StorageUrl::parse(*t_path).value();
    auto handle = storage::ObjectStoreHandle::resolve(*registry_, url);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->head(*url.object_path()).value_or(true));
    EXPECT_FALSE(
        handle->head(*url.object_path_with_extension("materialization.json")).value_or(true));
  }
}

struct VersionPoint {
  std::string_view name;
  std::string_view status;  // of the killed writer's version afterwards
  std::int64_t current;     // the table's current version afterwards
};
constexpr VersionPoint kVersionPoints[] = {
    {failpoints::kAfterVersionBegin, "building", 1},
    {failpoints::kMidUpload, "building", 1},
    {failpoints::kBetweenVersionSegmentRowAndSidecars, "building", 1},
    {failpoints::kAfterMaskWrite, "building", 1},
    {failpoints::kAfterVersionManifestWrite, "building", 1},
    {failpoints::kBeforeVersionPublishCommit, "building", 1},
    {failpoints::kAfterVersionPublishCommit, "ready", 2},
};

class VersionCrashSafetyTest : public CrashSafetyTest {
 protected:
  // The version's manifest is readable and every object it names is there
  // with the bytes it attests: fragments, mask and segment rows.
  void expect_whole(ResultStore& store, const storage::StorageUrl& table_url,
                    const catalog::VersionRow& row) {
    SCOPED_TRACE(fmt::format("version {}", row.version));
    auto m = testing::read_version_manifest(store, table_url, row.version);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->version, row.version);
    EXPECT_EQ(m->parent, row.parent_version);
    EXPECT_EQ(row.manifest_path, version_manifest_url(table_url, row.version)->text());
    auto digest_of = [&](const std::string& text) -> std::string {
      auto url = storage::StorageUrl::parse(text).value();
      auto handle = storage::ObjectStoreHandle::resolve(*registry_, url);
      if (!handle) return "<no handle>";
      auto d = digest_parquet_object(*handle, *url.object_path());
      return d ? d->artifact : d.error().display();
    };
    for (const auto& f : m->fragments) EXPECT_EQ(digest_of(f.url), f.digest) << f.url;
    if (m->deletes) {
      EXPECT_EQ(digest_of(m->deletes->url), m->deletes->digest);
      auto url = storage::StorageUrl::parse(m->deletes->url).value();
      auto set = read_deletion_masks(
          m->table, *storage::ObjectStoreHandle::resolve(*registry_, url), store.parquet());
      ASSERT_TRUE(set) << set.error().display();
      EXPECT_EQ(set->size(), m->deletes->entries);
    }
    auto segments = catalog::SegmentRepo(tc()).list_segments("t");
    ASSERT_TRUE(segments);
    for (const auto& ref : m->segments)
      EXPECT_TRUE(std::any_of(segments->begin(), segments->end(),
                              [&](const auto& s) {
                                return s.segment_id == ref.segment_id && s.version == ref.version;
                              }))
          << "segment " << ref.segment_id;
  }
};

TEST_P(VersionCrashSafetyTest, AVersionWriterKilledAtThePointLeavesPublishedVersionsWhole) {
  const VersionPoint& point = kVersionPoints[std::get<2>(GetParam())];
  write_ready("t");
  {
    auto st = open_store();
    ASSERT_TRUE(st);
    auto first = testing::write_next_version(*st, "t", 500, {});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(first->deletes);
    auto second = testing::write_next_version(*st, "t", 300, {"r1"});
    ASSERT_TRUE(second) << second.error().display();
    ASSERT_TRUE(second->deletes);
  }

  catalog_->close();
  const int status = run_child(point.name, "version");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer did not reach " << point.name << " (status " << status << ")";

  catalog_.emplace(place_.open());
  auto row = catalog::ResultRepo(tc()).find_table("t");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "ready");
  EXPECT_EQ((*row)->current_version, point.current);
  EXPECT_EQ(text("SELECT status FROM result_table_versions WHERE table_name = 't' AND version = 2")
                .value_or("<none>"),
            point.status);
  // A building version always carries a lease, so recovery will find it.
  EXPECT_EQ(catalog::testing::scalar_int(*catalog_,
                                         "SELECT COUNT(*) FROM result_table_versions WHERE status "
                                         "= 'building' AND lease_expires_at IS NULL"),
            0);

  auto store = open_store();
  ASSERT_TRUE(store);
  const auto table_url = storage::StorageUrl::parse((*row)->parquet_path).value();
  auto versions = catalog::VersionRepo(tc()).list_versions("t");
  ASSERT_TRUE(versions) << versions.error().display();
  std::size_t ready = 0;
  for (const auto& v : *versions) {
    if (v.status != "ready") continue;
    ++ready;
    expect_whole(*store, table_url, v);
  }
  EXPECT_EQ(ready, static_cast<std::size_t>(point.current + 1));
  // The current version carries every deletion so far: its parent's and
  // its own.
  auto current = testing::read_version_manifest(*store, table_url, point.current);
  ASSERT_TRUE(current && current->deletes);
  EXPECT_EQ(current->deletes->entries, point.current == 1 ? 1u : 3u);
}

// A table whose rows went into several objects: killed at any step, it is
// either reaped or ready with every row, its first version listing every
// object with the bytes it attests; never ready with its first object
// alone.
struct PiecesPoint {
  std::string_view name;
  std::string_view recovered;  // the table's status after start-up recovery
};
constexpr PiecesPoint kPiecesPoints[] = {
    {failpoints::kAfterParquetClose, "failed"},
    {failpoints::kAfterManifestWrite, "failed"},
    {failpoints::kBeforePromotionCommit, "failed"},
    {failpoints::kAfterPromotionCommit, "ready"},
};

class PiecesCrashSafetyTest : public VersionCrashSafetyTest {};

TEST_P(PiecesCrashSafetyTest, ATableWrittenInPiecesIsReadyWholeOrNotAtAll) {
  const PiecesPoint& point = kPiecesPoints[std::get<2>(GetParam())];
  catalog_->close();
  const int status = run_child(point.name, "pieces");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer did not reach " << point.name << " (status " << status << ")";
  catalog_.emplace(place_.open());
  catalog::testing::exec(*catalog_,
                         "UPDATE result_tables SET lease_expires_at = "
                         "'2000-01-01T00:00:00.000000Z' WHERE status = 'building'");
  auto store = open_store();
  ASSERT_TRUE(store);
  for (int run = 0; run < 2; ++run) {
    auto recovered = recover_at_startup(*store);
    ASSERT_TRUE(recovered) << recovered.error().display();
  }
  auto row = catalog::ResultRepo(tc()).find_table("t");
  ASSERT_TRUE(row && *row);
  ASSERT_EQ((*row)->status, point.recovered);
  if (point.recovered != "ready") return;
  EXPECT_EQ((*row)->row_count, 1000);
  ASSERT_EQ((*row)->current_version, 9);
  auto versions = catalog::VersionRepo(tc()).list_versions("t");
  ASSERT_TRUE(versions && versions->size() == 1u);
  const auto table_url = storage::StorageUrl::parse((*row)->parquet_path).value();
  expect_whole(*store, table_url, versions->front());
  auto m = testing::read_version_manifest(*store, table_url, 9);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->fragments.size(), 10u);
  EXPECT_EQ(m->fragments.front().url, (*row)->parquet_path);
  for (const auto& f : m->fragments) EXPECT_EQ(f.rows, 100u) << f.url;
}

std::string pieces_param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto [c, r, p] = info.param;
  return testing::crash_case_name(c, r, kPiecesPoints[p].name);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPiecesPoint, PiecesCrashSafetyTest,
    ::testing::Combine(::testing::Values(CatalogBackend::Sqlite, CatalogBackend::Postgres),
                       ::testing::Values(RootBackend::Local, RootBackend::S3),
                       ::testing::Range<std::size_t>(0, std::size(kPiecesPoints))),
    pieces_param_name);

std::string version_param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto [c, r, p] = info.param;
  return testing::crash_case_name(c, r, kVersionPoints[p].name);
}

INSTANTIATE_TEST_SUITE_P(
    EveryVersionPoint, VersionCrashSafetyTest,
    ::testing::Combine(::testing::Values(CatalogBackend::Sqlite, CatalogBackend::Postgres),
                       ::testing::Values(RootBackend::Local, RootBackend::S3),
                       ::testing::Range<std::size_t>(0, std::size(kVersionPoints))),
    version_param_name);

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto [c, r, p] = info.param;
  return testing::crash_case_name(c, r, kPoints[p].name);
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashSafetyTest,
                         ::testing::Combine(::testing::Values(CatalogBackend::Sqlite,
                                                              CatalogBackend::Postgres),
                                            ::testing::Values(RootBackend::Local, RootBackend::S3),
                                            ::testing::Range<std::size_t>(0, std::size(kPoints))),
                         param_name);

}  // namespace
}  // namespace tavro::store
