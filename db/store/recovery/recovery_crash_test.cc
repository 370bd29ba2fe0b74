// Crash safety of recovery itself: a process running start-up recovery or
// a reconcile pass is killed with SIGKILL at each of its steps; the store
// is then restarted, recovered and reconciled with every object past the
// grace. Whatever step the kill hit, the end state is the same: the dead
// writer's whole table is promoted, its abandoned version failed and
// reaped, orphans reclaimed, and everything left in the root accounted for
// by a live row. Both catalog backends, a local root and the S3 emulator.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <tuple>

#include "db/store/recovery/live_objects.h"
#include "db/store/recovery/reconcile.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/testing/child_process.h"
#include "db/store/testing/rooted_store.h"
#include "db/store/testing/version_test_env.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

using CatalogBackend = catalog::testing::Backend;
using RootBackend = storage::testing::Backend;

struct Point {
  std::string_view name;
  std::string_view mode;
};
constexpr Point kPoints[] = {
    {failpoints::kRecoveryAfterTableClaim, "recover"},
    {failpoints::kRecoveryAfterVersionClaim, "recover"},
    {failpoints::kRecoveryAfterVersionFail, "recover"},
    {failpoints::kRecoveryMidVersionReap, "recover"},
    {failpoints::kReconcileMidSweep, "reconcile"},
};

using Param = std::tuple<CatalogBackend, RootBackend, std::size_t>;

class RecoveryCrashTest : public ::testing::TestWithParam<Param> {
 protected:
  RecoveryCrashTest() : env_(std::get<0>(GetParam()), std::get<1>(GetParam())) {}

  int run_child(const Point& point) {
    return testing::run_child_process({TAVRO_STORE_RECOVERY_CHILD,
                                       testing::child_catalog_where(env_.place_), env_.root(),
                                       std::string(point.name), std::string(point.mode)});
  }
  std::string key_of(const std::string& url) const {
    return *relative_object_key(env_.root(), url);
  }
  std::string one(const std::string& sql) const { return env_.text(sql).value_or("<none>"); }

  testing::RootedStore env_;
};

TEST_P(RecoveryCrashTest, RecoveryKilledAtTheStepEndsInTheSameState) {
  const Point& point = kPoints[std::get<2>(GetParam())];
  auto store = env_.open_store();
  // A ready table with a published version.
  const auto keep = env_.write(*store, "keep");
  const auto keep_url = storage::StorageUrl::parse(keep.parquet_path).value();
  VersionManifest m;
  m.version_format = 1;
  m.table = "keep";
  m.definition_hash = "dh";
  m.delta = VersionDelta{ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}}, {}};
  m.identity = "id";
  {
    auto v0 = store->begin_version(keep);
    ASSERT_OK(v0);
    m.version = (*v0)->version();
    ASSERT_OK(put_version_object(**v0, m));
    ASSERT_OK((*v0)->publish("id", "[]", 20, 0));
  }
  // A version of it whose writer died, with its objects and a segment.
  std::vector<std::string> dead_version_keys;
  std::int64_t dead = 0;
  {
    auto v1 = store->begin_version(**catalog::ResultRepo(store->catalog()).find_table("keep"));
    ASSERT_OK(v1);
    dead = (*v1)->version();
    m.version = dead;
    m.parent = dead - 1;
    auto s = append_segment_for_version(**v1, testing::segment_with_file());
    ASSERT_OK(s);
    ASSERT_OK(put_version_object(**v1, m));
    const auto data = *version_parquet_url(keep_url, dead);
    env_.put(key_of(data.text()), "data");
    dead_version_keys = {
        key_of(version_manifest_url(keep_url, dead)->text()), key_of(data.text()),
        key_of(segment_sidecar_url(*segment_index_url(keep_url, *s), "rowmap")->text())};
    env_.exec(
        fmt::format("UPDATE result_table_versions SET writer_id = 'dead', lease_expires_at = "
                    "'2000-01-01T00:00:00.000000Z' WHERE table_name = 'keep' AND version = {}",
                    dead));
  }
  // A whole table whose writer died just before its promotion.
  const auto t = env_.write(*store, "t");
  env_.exec(
      "UPDATE result_tables SET status = 'building', writer_id = 'dead', lease_expires_at = "
      "'2000-01-01T00:00:00.000000Z' WHERE table_name = 't'");
  env_.put("_global/orphan.bin", "orphan");
  for (const auto& k : dead_version_keys) ASSERT_TRUE(env_.exists(k)) << k;
  testing::RootedStore::wait_past_grace();

  // An SQLite catalog is one process's at a time.
  store.reset();
  env_.stores_.clear();
  env_.catalog_->close();
  const int status = run_child(point);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child did not reach " << point.name << " (status " << status << ")";

  // Restarted once the dead child's claims ran out.
  env_.catalog_.emplace(env_.place_.open());
  store = env_.open_store();
  testing::RootedStore::wait_past_grace();
  for (int run = 0; run < 2; ++run) ASSERT_OK(recover_at_startup(*store));
  auto reconciled = store->reconcile_all_tenants(testing::RootedStore::kLease, true);
  ASSERT_OK(reconciled);

  EXPECT_EQ(one("SELECT status FROM result_tables WHERE table_name = 't'"), "ready");
  EXPECT_EQ(one("SELECT status FROM result_tables WHERE table_name = 'keep'"), "ready");
  EXPECT_EQ(
      catalog::testing::scalar_int(
          *env_.catalog_, "SELECT current_version FROM result_tables WHERE table_name = 'keep'"),
      dead - 1);
  EXPECT_EQ(one(fmt::format("SELECT status FROM result_table_versions WHERE table_name = 'keep' "
                            "AND version = {}",
                            dead)),
            "failed");
  for (const auto& k : dead_version_keys) EXPECT_FALSE(env_.exists(k)) << k;
  EXPECT_FALSE(env_.exists("_global/orphan.bin"));
  EXPECT_TRUE(reconciled->deferred.empty())
      << fmt::format("{}", fmt::join(reconciled->deferred, ", "));
  for (const auto* row : {&keep, &t}) {
    EXPECT_TRUE(env_.exists(key_of(row->parquet_path))) << row->table_name;
    EXPECT_TRUE(env_.exists(*relative_object_key(
        env_.root(), *swap_url_extension_text(row->parquet_path, "materialization.json"))))
        << row->table_name;
  }
  EXPECT_TRUE(env_.exists(key_of(version_manifest_url(keep_url, dead - 1)->text())));

  // Nothing is left that no live row accounts for, and a further pass
  // finds nothing to do.
  auto ready = catalog::ResultRepo(store->catalog()).list_by_status("ready");
  ASSERT_OK(ready);
  auto live = table_live_objects(*store, *ready, {});
  ASSERT_OK(live);
  for (const auto& [key, size] : env_.listing()) EXPECT_TRUE(live->contains(key)) << key;
  auto again = store->reconcile_all_tenants(testing::RootedStore::kLease, true);
  ASSERT_OK(again);
  EXPECT_EQ(again->reclaimed_count + again->deferred_count + again->damaged_tables_count, 0u)
      << fmt::format("reclaimed {}; deferred {}", fmt::join(again->reclaimed, ", "),
                     fmt::join(again->deferred, ", "));
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto [c, r, p] = info.param;
  return testing::crash_case_name(c, r, kPoints[p].name);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, RecoveryCrashTest,
                         ::testing::Combine(::testing::Values(CatalogBackend::Sqlite,
                                                              CatalogBackend::Postgres),
                                            ::testing::Values(RootBackend::Local, RootBackend::S3),
                                            ::testing::Range<std::size_t>(0, std::size(kPoints))),
                         param_name);

}  // namespace
}  // namespace tavro::store
