// The reconcile pass against real catalogs and roots: an intact root loses
// nothing, orphans past the grace are reclaimed and young ones deferred,
// model artifacts are reclaimed only when unused and old enough, a
// lost sidecar never costs a table its data, an object that appears after
// the listing is never judged, abandoned building tables are recovered
// (apply) or only classified (dry run), and a live sink whose renewals come
// late keeps every object.

#include "db/store/recovery/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/store/artifact/artifact_store.h"
#include "db/store/testing/rooted_store.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using CatalogBackend = catalog::testing::Backend;
using RootBackend = storage::testing::Backend;
using catalog::Duration;
using Param = std::tuple<CatalogBackend, RootBackend>;

const TenantId kTenant = *parse_tenant_id("3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b");
const std::string kArtifact = "models/_global/0b8a3c2d-1e4f-4a5b-9c6d-7e8f9a0b1c2d/w.bin";

class ReconcileTest : public ::testing::TestWithParam<Param> {
 protected:
  ReconcileTest() : env_(std::get<0>(GetParam()), std::get<1>(GetParam())) {}
  void TearDown() override { disarm_failpoints(); }

  Result<ReconcileReport> all(bool apply) {
    return store_->reconcile_all_tenants(testing::RootedStore::kLease, apply);
  }
  std::string key_of(const std::string& url) const {
    return *relative_object_key(env_.root(), url);
  }
  std::string status(const std::string& table) const {
    return env_.text(fmt::format("SELECT status FROM result_tables WHERE table_name = '{}'", table))
        .value_or("<none>");
  }

  // A bundle of one file staged under the root by a job that no longer
  // runs, then moved to the state.
  storage::StorageUrl artifact(std::optional<TenantId> tenant,
                               const std::vector<std::string>& segments, std::string_view state) {
    auto p = stage_artifact_bundle(env_.root() + "/models", env_.tc(tenant), segments,
                                   {"finished-job", 1}, {{"w", "weights"}}, *env_.registry_);
    EXPECT_TRUE(p) << p.error().display();
    env_.exec(fmt::format("UPDATE model_artifacts SET state = '{}' WHERE prefix = '{}'", state,
                          p->text()));
    return *p;
  }
  void reference(const storage::StorageUrl& prefix, const std::string& model) {
    env_.exec(fmt::format(
        "INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
        "metadata, artifact_prefix, created_at, updated_at) VALUES ('{0}', '{0}', 'fine-tuned', "
        "'text_embedding', 'candle', 1, 'registered', '{{}}', '{1}', "
        "'2024-01-02T03:04:05.000000Z', '2024-01-02T03:04:05.000000Z')",
        model, prefix.text()));
  }
  std::string state(const storage::StorageUrl& prefix) const {
    return env_
        .text(fmt::format("SELECT state FROM model_artifacts WHERE prefix = '{}'", prefix.text()))
        .value_or("<none>");
  }
  // The listed keys of an artifact's directory.
  std::vector<std::string> keys_under(const storage::StorageUrl& prefix) const {
    std::vector<std::string> out;
    const std::string dir = key_of(prefix.text()) + "/";
    for (const auto& [k, size] : env_.listing())
      if (k.starts_with(dir)) out.push_back(k);
    return out;
  }

  testing::RootedStore env_;
  std::shared_ptr<ResultStore> store_ = env_.open_store();
};

TEST_P(ReconcileTest, AnIntactRootLosesNothing) {
  auto e = env_.write(*store_, "e");
  env_.write(*store_, "f", 3);
  // A ready table with a published version, and one of another tenant.
  auto v = store_->begin_version(e);
  ASSERT_OK(v);
  VersionManifest m;
  m.version_format = 1;
  m.table = "e";
  m.version = (*v)->version();
  m.definition_hash = "dh";
  m.delta = VersionDelta{ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}}, {}};
  m.identity = "id";
  ASSERT_OK(put_version_object(**v, m));
  ASSERT_OK((*v)->publish("id", "[]", 20, 0));
  auto tenant_store = env_.open_store(kTenant);
  env_.write(*tenant_store, "g");
  // Published model artifacts in use, one of each segment; the tenant's
  // laid out as a fine-tune's output, by job, worker and attempt.
  reference(artifact(std::nullopt, {"0d6f2a4b-3c5e-4f7a-8b9c-1d2e3f4a5b6c"}, "published"), "m");
  reference(artifact(kTenant, {"job-7", "worker-1", "1"}, "published"), "n");
  const auto before = env_.listing();
  ASSERT_FALSE(before.empty());
  testing::RootedStore::wait_past_grace();

  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply);
    for (auto* st : {store_.get(), tenant_store.get()}) {
      auto r = st->reconcile(testing::RootedStore::kLease, apply);
      ASSERT_OK(r);
      EXPECT_EQ(r->reclaimed_count + r->deferred_count + r->damaged_tables_count +
                    r->damaged_artifacts_count + r->set_aside_artifacts_count,
                0u)
          << fmt::format("{}", fmt::join(r->reclaimed, ", "));
    }
    auto r = all(apply);
    ASSERT_OK(r);
    EXPECT_EQ(r->reclaimed_count + r->deferred_count + r->damaged_tables_count +
                  r->unrecognized_count + r->damaged_artifacts_count + r->set_aside_artifacts_count,
              0u)
        << fmt::format("{}", fmt::join(r->reclaimed, ", "));
  }
  EXPECT_EQ(env_.listing(), before);
  EXPECT_EQ(status("e"), "ready");
}

TEST_P(ReconcileTest, OrphansPastTheGraceAreReclaimedAndYoungOnesDeferred) {
  env_.write(*store_, "t");
  const std::string tenant_orphan = kTenant.to_string() + "/orphan.bin";
  env_.put("_global/orphan.bin", "12345");
  env_.put(tenant_orphan, "123");
  env_.put("stray.txt", "x");
  env_.put(kArtifact, "w");
  // A grace of a few lease durations, so that the young object stays young
  // however slowly the passes below run.
  const Duration grace = Duration::seconds(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  env_.put("_global/young.bin", "y");

  // Apply with a grace shorter than the lease is refused before anything.
  auto refused = store_->reconcile(Duration::millis(999), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<TavroError::Config>());

  auto dry = store_->reconcile_all_tenants(grace, false);
  ASSERT_OK(dry);
  EXPECT_EQ(dry->scope, "all");
  EXPECT_EQ(dry->reclaimed,
            (std::vector<std::string>{tenant_orphan, "_global/orphan.bin", kArtifact}));
  EXPECT_EQ(dry->reclaimed_bytes, 9u);
  EXPECT_EQ(dry->deferred, std::vector<std::string>{"_global/young.bin"});
  EXPECT_EQ(dry->unrecognized, std::vector<std::string>{"stray.txt"});
  EXPECT_TRUE(env_.exists("_global/orphan.bin"));

  // The pass without a tenant sees only the global objects; the stray
  // artifact directory of its segment is adopted and reclaimed.
  auto global = store_->reconcile(grace, true);
  ASSERT_OK(global);
  EXPECT_EQ(global->scope, "_global");
  EXPECT_EQ(global->reclaimed, (std::vector<std::string>{"_global/orphan.bin", kArtifact}));
  EXPECT_FALSE(env_.exists(kArtifact));
  EXPECT_TRUE(global->unrecognized.empty());
  EXPECT_FALSE(env_.exists("_global/orphan.bin"));
  EXPECT_TRUE(env_.exists(tenant_orphan));

  auto tenant = env_.open_store(kTenant)->reconcile(grace, true);
  ASSERT_OK(tenant);
  EXPECT_EQ(tenant->scope, "tenant:" + kTenant.to_string());
  EXPECT_EQ(tenant->reclaimed, std::vector<std::string>{tenant_orphan});
  EXPECT_FALSE(env_.exists(tenant_orphan));

  // Unrecognized keys are never deleted, however old; the young orphan has
  // come of age.
  testing::RootedStore::wait_past_grace();
  auto last = all(true);
  ASSERT_OK(last);
  EXPECT_EQ(last->reclaimed, std::vector<std::string>{"_global/young.bin"});
  EXPECT_TRUE(env_.exists("stray.txt"));
  EXPECT_EQ(status("t"), "ready");
}

// A writer that died mid-upload left the staging file of the object it
// was writing, which ordinary listings hide: past the grace the pass
// reclaims it, while a staging file of an object a table keeps is kept.
TEST_P(ReconcileTest, ADeadWritersStagingFilesAreReclaimed) {
  if (!env_.local()) GTEST_SKIP() << "only a local root stages its uploads in files";
  auto t = env_.write(*store_, "t");
  const std::string object = key_of(t.parquet_path);
  const std::string slash = object.substr(0, object.rfind('/') + 1);
  const std::string kept =
      slash + "." + object.substr(slash.size()) + ".0123456789abcdef.tavro-partial";
  const std::string dead = "_global/.gone.parquet.fedcba9876543210.tavro-partial";
  env_.put(kept, "k");
  env_.put(dead, "dead");
  testing::RootedStore::wait_past_grace();
  auto r = all(true);
  ASSERT_OK(r);
  EXPECT_EQ(r->reclaimed, std::vector<std::string>{dead});
  EXPECT_EQ(r->reclaimed_bytes, 4u);
  EXPECT_FALSE(env_.exists(dead));
  EXPECT_TRUE(env_.exists(kept));
  EXPECT_EQ(status("t"), "ready");
}

// A writer killed mid-upload leaves its multipart upload open, which no
// listing of objects shows: past the grace the pass aborts it, while an
// upload under the objects of a table that stands (a live writer's, say of
// a version) and a young one are kept.
TEST_P(ReconcileTest, UploadsNoLiveWriterHoldsAreAbortedPastTheGrace) {
  if (env_.local()) GTEST_SKIP() << "a local root's unfinished writes are its staging files";
  const auto table = env_.write(*store_, "t");
  const std::string stem = key_of(table.parquet_path);
  const std::string kept =
      stem.substr(0, stem.size() - std::string(".parquet").size()) + "__v7.parquet";
  auto store = env_.root_handle().store();
  // Past the part size, so each upload has begun and sent a part.
  const std::string bytes((9 << 20) + 1, 'u');
  auto begin = [&](const std::string& key) {
    auto upload = store->put_multipart(env_.root_path() + key);
    EXPECT_OK(upload);
    EXPECT_OK((*upload)->write(bytes));
    return std::move(*upload);
  };
  auto open_keys = [&] {
    std::vector<std::string> out;
    auto listed = store->list_uploads(env_.root_path());
    EXPECT_OK(listed);
    for (const auto& u : listed.value_or(std::vector<objstore::OpenUpload>{}))
      out.push_back(u.location.substr(env_.root_path().size()));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto stray = begin("_global/stray.parquet");
  auto live = begin(kept);
  const Duration grace = Duration::seconds(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  auto young = begin("_global/young.parquet");

  auto dry = store_->reconcile_all_tenants(grace, false);
  ASSERT_OK(dry);
  EXPECT_EQ(dry->reclaimed, std::vector<std::string>{"upload:_global/stray.parquet"});
  EXPECT_EQ(dry->deferred, std::vector<std::string>{"upload:_global/young.parquet"});
  EXPECT_EQ(open_keys().size(), 3u);

  auto applied = store_->reconcile_all_tenants(grace, true);
  ASSERT_OK(applied);
  EXPECT_EQ(applied->reclaimed, std::vector<std::string>{"upload:_global/stray.parquet"});
  EXPECT_EQ(open_keys(), (std::vector<std::string>{kept, "_global/young.parquet"}));
  EXPECT_EQ(status("t"), "ready");
}

TEST_P(ReconcileTest, ModelArtifactsAreReclaimedOnlyWhenUnusedAndPastTheGrace) {
  env_.write(*store_, "t");
  const auto used = artifact(std::nullopt, {"6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d"}, "published");
  reference(used, "in-use");
  const auto orphan = artifact(std::nullopt, {"1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e"}, "staged");
  const auto theirs = artifact(kTenant, {"2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"}, "staged");
  // Directories no row describes: one of the global segment, one of the
  // tenant's.
  const std::string stray = "models/_global/3d4e5f6a-7b8c-4d9e-8f0a-2b3c4d5e6f7a/x";
  const std::string their_stray =
      fmt::format("models/{}/4e5f6a7b-8c9d-4e0f-9a1b-3c4d5e6f7a8b/x", kTenant.to_string());
  env_.put(stray, "stray");
  env_.put(their_stray, "stray");
  testing::RootedStore::wait_past_grace();
  // Staged after the wait and dated ahead: young however slowly the passes
  // below run.
  const auto young = artifact(std::nullopt, {"5f6a7b8c-9d0e-4f1a-8b2c-4d5e6f7a8b9c"}, "staged");
  env_.exec(fmt::format(
      "UPDATE model_artifacts SET created_at = '2999-01-01T00:00:00.000000Z' WHERE prefix = '{}'",
      young.text()));

  const auto before = env_.listing();
  std::vector<std::string> reclaimable = keys_under(orphan);
  reclaimable.push_back(stray);
  std::sort(reclaimable.begin(), reclaimable.end());
  std::uint64_t bytes = 0;
  for (const auto& k : reclaimable) bytes += before.at(k);
  const auto their_keys = keys_under(theirs);
  ASSERT_EQ(reclaimable.size(), 3u);

  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply);
    auto r = store_->reconcile(testing::RootedStore::kLease, apply);
    ASSERT_OK(r);
    EXPECT_EQ(r->reclaimed, reclaimable);
    EXPECT_EQ(r->reclaimed_bytes, bytes);
    EXPECT_EQ(r->deferred, keys_under(young));
    EXPECT_EQ(r->damaged_artifacts_count + r->set_aside_artifacts_count + r->damaged_tables_count +
                  r->unrecognized_count,
              0u);
    if (!apply) {
      EXPECT_EQ(env_.listing(), before);
      EXPECT_EQ(state(orphan), "staged");
    }
  }
  auto left = before;
  for (const auto& k : reclaimable) left.erase(k);
  EXPECT_EQ(env_.listing(), left);
  EXPECT_EQ(state(orphan), "<none>");
  EXPECT_EQ(state(used), "published");
  EXPECT_EQ(state(young), "staged");
  EXPECT_EQ(state(theirs), "staged");
  EXPECT_EQ(status("t"), "ready");

  // Nothing more for this segment; the tenant's own pass takes up its own.
  auto again = store_->reconcile(testing::RootedStore::kLease, true);
  ASSERT_OK(again);
  EXPECT_TRUE(again->reclaimed.empty()) << fmt::format("{}", fmt::join(again->reclaimed, ", "));
  auto tenant = env_.open_store(kTenant)->reconcile(testing::RootedStore::kLease, true);
  ASSERT_OK(tenant);
  std::vector<std::string> tenant_reclaimable = their_keys;
  tenant_reclaimable.push_back(their_stray);
  std::sort(tenant_reclaimable.begin(), tenant_reclaimable.end());
  EXPECT_EQ(tenant->reclaimed, tenant_reclaimable);
  EXPECT_EQ(state(theirs), "<none>");
  EXPECT_TRUE(env_.exists(key_of(used.text()) + "/w"));
}

TEST_P(ReconcileTest, ALostSidecarNeverCostsATableItsData) {
  struct Case {
    std::string name;
    std::string lose;  // the file of the table's stem that goes
    std::string status;
  };
  const Case cases[] = {
      {"manifest", "materialization.json", "ready"},
      {"bundle", "seg0.manifest.json", "ready"},
      {"parquet", "parquet", "failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto row = env_.write(*store_, k.name);
    const auto url = storage::StorageUrl::parse(row.parquet_path).value();
    const std::string table_key = key_of(row.parquet_path);
    const std::string stem = table_key.substr(0, table_key.size() - std::size(".parquet") + 1);
    // A segment whose bundle was written: two of its files are there.
    const auto index = *segment_index_url(url, 0);
    for (std::string_view kind : {"usearch", "rowmap", "manifest.json"})
      env_.put(key_of(segment_sidecar_url(index, kind)->text()), "bundle");
    const std::string lost = stem + (k.lose.starts_with("seg") ? "__" : ".") + k.lose;
    ASSERT_TRUE(env_.exists(lost)) << lost;
    ASSERT_OK(env_.root_handle().delete_object(env_.root_path() + lost));
    testing::RootedStore::wait_past_grace();

    auto has = [](const std::vector<std::string>& list, const std::string& item) {
      return std::find(list.begin(), list.end(), item) != list.end();
    };
    auto r = all(true);
    ASSERT_OK(r);
    EXPECT_TRUE(has(r->damaged_tables, k.name));
    EXPECT_EQ(status(k.name), k.status);
    if (k.status == "ready") {
      // Reported and kept whole: nothing of it is reclaimed.
      EXPECT_TRUE(env_.exists(table_key));
      EXPECT_TRUE(r->reclaimed.empty()) << fmt::format("{}", fmt::join(r->reclaimed, ", "));
    } else {
      // Its data is gone already; what is left of it is reclaimed.
      EXPECT_TRUE(has(r->reclaimed, stem + ".materialization.json"));
    }
    // A kept table is reported again; a failed one no more.
    auto again = all(true);
    ASSERT_OK(again);
    EXPECT_EQ(has(again->damaged_tables, k.name), k.status == "ready");
  }
}

TEST_P(ReconcileTest, AnObjectThatAppearsAfterTheListingIsNeverJudged) {
  env_.write(*store_, "t");
  std::optional<catalog::ResultTableRow> late;
  std::optional<storage::StorageUrl> late_artifact;
  arm_failpoint_call(failpoints::kReconcileAfterLiveSet, [&] {
    if (late) return;
    // A table published after the catalog was read, whose objects carry an
    // old modification time (a staged file renamed into place keeps its),
    // and a model artifact staged then. Written on a thread of its own: the
    // pass runs unscoped.
    std::thread([&] {
      late = env_.write(*store_, "late");
      late_artifact = artifact(std::nullopt, {"7a8b9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0d"}, "staged");
    }).join();
    if (env_.local()) {
      for (const auto& entry : fs::directory_iterator(env_.dir_ / "_global"))
        fs::last_write_time(entry.path(),
                            fs::last_write_time(entry.path()) - std::chrono::hours(2));
    }
  });
  testing::RootedStore::wait_past_grace();
  auto r = all(true);
  ASSERT_OK(r);
  ASSERT_TRUE(late);
  EXPECT_TRUE(r->reclaimed.empty()) << fmt::format("{}", fmt::join(r->reclaimed, ", "));
  EXPECT_TRUE(r->deferred.empty()) << fmt::format("{}", fmt::join(r->deferred, ", "));
  ASSERT_TRUE(late_artifact);
  EXPECT_EQ(state(*late_artifact), "staged");
  EXPECT_TRUE(env_.exists(key_of(late_artifact->text()) + "/w"));
  EXPECT_TRUE(env_.exists(key_of(late->parquet_path)));
  EXPECT_TRUE(env_.exists(*relative_object_key(
      env_.root(), *swap_url_extension_text(late->parquet_path, "materialization.json"))));
}

TEST_P(ReconcileTest, AbandonedBuildingTablesAreClassifiedByADryRunAndRecoveredByApply) {
  const auto whole = env_.write(*store_, "whole");
  const auto torn = env_.write(*store_, "torn");
  const std::string torn_sidecar = *relative_object_key(
      env_.root(), *swap_url_extension_text(torn.parquet_path, "materialization.json"));
  ASSERT_OK(env_.root_handle().delete_object(env_.root_path() + torn_sidecar));
  env_.exec(
      "UPDATE result_tables SET status = 'building', writer_id = 'dead', lease_expires_at = "
      "'2000-01-01T00:00:00.000000Z' WHERE table_name IN ('whole', 'torn')");
  testing::RootedStore::wait_past_grace();

  auto dry = all(false);
  ASSERT_OK(dry);
  EXPECT_EQ(dry->reclaimed, std::vector<std::string>{key_of(torn.parquet_path)});
  EXPECT_EQ(status("whole"), "building");
  EXPECT_EQ(status("torn"), "building");

  auto applied = all(true);
  ASSERT_OK(applied);
  EXPECT_EQ(applied->reclaimed, std::vector<std::string>{key_of(torn.parquet_path)});
  EXPECT_EQ(status("whole"), "ready");
  EXPECT_EQ(status("torn"), "failed");
  EXPECT_TRUE(env_.exists(key_of(whole.parquet_path)));
  EXPECT_FALSE(env_.exists(key_of(torn.parquet_path)));
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto [c, r] = info.param;
  return fmt::format("{}_{}", c == CatalogBackend::Sqlite ? "Sqlite" : "Postgres",
                     r == RootBackend::Local ? "Local" : "S3");
}
INSTANTIATE_TEST_SUITE_P(Roots, ReconcileTest,
                         ::testing::Combine(::testing::Values(CatalogBackend::Sqlite,
                                                              CatalogBackend::Postgres),
                                            ::testing::Values(RootBackend::Local, RootBackend::S3)),
                         param_name);

// A sink that outlives the grace, whose lease is renewed only late in each
// period: while it holds its lease, none of its objects is anyone's to
// reclaim, however old they are.
TEST(ReconcileDuringASink, ALiveSinkKeepsEveryObject) {
  testing::RootedStore env(CatalogBackend::Postgres, RootBackend::Local);
  const catalog::LeaseTiming late_renewals{Duration::seconds(4), Duration::millis(2500)};
  auto st = env.open_store(std::nullopt, late_renewals);
  NewResultTable q;
  q.table_name = "sink";
  q.source_id = "src";
  auto t = st->begin_table(q);
  ASSERT_OK(t);
  BuiltSegment seg;
  seg.row_count = 2;
  seg.write_sidecars = [](const fs::path& base) -> Status {
    for (std::string_view kind : {"usearch", "rowmap", "manifest.json"}) {
      fs::path f = base;
      f.replace_extension(kind);
      std::ofstream(f) << "bundle";
    }
    return {};
  };
  ASSERT_OK((*t)->append_segment(seg));
  ASSERT_OK((*t)->append_segment(seg));
  const auto written = env.listing();
  ASSERT_GE(written.size(), 6u);

  // Past the grace, and past the first lease period: only renewals keep it.
  std::this_thread::sleep_for(std::chrono::milliseconds(4600));
  auto r = st->reconcile_all_tenants(Duration::seconds(4), true);
  ASSERT_OK(r);
  EXPECT_TRUE(r->reclaimed.empty()) << fmt::format("{}", fmt::join(r->reclaimed, ", "));
  EXPECT_EQ(env.listing(), written);
  EXPECT_EQ(env.text("SELECT status FROM result_tables WHERE table_name = 'sink'"), "building");
  // Still the sink's own: its abort applies.
  ASSERT_OK((*t)->abort());
}

}  // namespace
}  // namespace tavro::store
