// A merge of small fragments and the retention that follows it, killed
// with SIGKILL at each of their steps: after a restart, recovery and
// reconcile passes past the grace, the table holds every row it held
// before, every object its current version lists is there, nothing is
// left that no live row accounts for, and only the current version's
// manifest survives. Both catalog backends, a local root and the S3
// emulator; a table whose versions begin past its own object, and a small
// table written by statements, whose own object is merged with the rest.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <tuple>

#include "db/catalog/repo/result_repo.h"
#include "db/store/recovery/live_objects.h"
#include "db/store/recovery/reconcile.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/child_process.h"
#include "db/store/testing/rooted_store.h"
#include "db/store/testing/version_road.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/fragment_merge.h"
#include "db/store/write/object_names.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

using CatalogBackend = catalog::testing::Backend;
using RootBackend = storage::testing::Backend;

struct Point {
  std::string_view name;
  std::string_view mode;  // what the child runs: the merge, or a reconcile after one
};
constexpr Point kPoints[] = {
    {failpoints::kAfterVersionBegin, "merge"},
    {failpoints::kMidUpload, "merge"},
    {failpoints::kAfterMergeWrite, "merge"},
    {failpoints::kAfterVersionManifestWrite, "merge"},
    {failpoints::kBeforeVersionPublishCommit, "merge"},
    {failpoints::kAfterVersionPublishCommit, "merge"},
    {failpoints::kRetentionAfterVersionDelete, "reconcile"},
    {failpoints::kReconcileMidSweep, "reconcile"},
};

// How table "t" is written before the merge: by versions of the store's
// own road, the first listing no fragment of the table's object; or by
// CREATE TABLE … AS and INSERTs, whose versions list the small table
// object first.
enum class Written { Versions, Statements };

using Param = std::tuple<CatalogBackend, RootBackend, std::size_t, Written>;

class FragmentMergeCrashTest : public ::testing::TestWithParam<Param> {
 protected:
  FragmentMergeCrashTest() : env_(std::get<0>(GetParam()), std::get<1>(GetParam())) {}

  // The rows of the table's current version, counted in the objects its
  // manifest lists; -1 when one of them is unreadable.
  std::int64_t current_rows(ResultStore& store) {
    auto row = catalog::ResultRepo(store.catalog()).find_table("t");
    if (!row || !*row || !(*row)->current_version) return -1;
    auto ready = store.resolve_ready_version(**row, *(*row)->current_version);
    if (!ready) return -1;
    std::int64_t rows = 0;
    for (const auto& f : ready->manifest->fragments) {
      auto h = storage::ObjectStoreHandle::resolve(store.registry(),
                                                   storage::StorageUrl::parse(f.url).value());
      if (!h) return -1;
      auto batches = storage::read_parquet_table(store.parquet(), *h);
      if (!batches) return -1;
      for (const auto& b : *batches) rows += b.num_rows();
    }
    return rows;
  }

  static void run_sql(const std::shared_ptr<ResultStore>& store, const std::string& sql) {
    auto conn = store->engine()->connect();
    ASSERT_OK(conn);
    auto ran = run_store_statement(store, **conn, sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().display();
  }

  // Three rows more, in a version of the same road.
  void add_three_rows(const std::shared_ptr<ResultStore>& store) {
    if (std::get<3>(GetParam()) == Written::Versions) {
      ASSERT_OK(testing::write_next_version(*store, "t", 3, {}));
    } else {
      run_sql(store, "INSERT INTO t VALUES (20), (21), (22)");
    }
  }

  testing::RootedStore env_;
};

TEST_P(FragmentMergeCrashTest, AMergeKilledAtAnyStepLosesNoRowAndLeavesNoOrphan) {
  const Point& point = kPoints[std::get<2>(GetParam())];
  auto store = env_.open_store();
  std::int64_t written = 0;
  if (std::get<3>(GetParam()) == Written::Versions) {
    env_.write(*store, "t");
    // Four small versions, each adding a fragment of three rows (the first
    // lists no parent's fragment, so the table's object is not among them).
    for (int i = 0; i < 4; ++i) ASSERT_OK(testing::write_next_version(*store, "t", 3, {}));
    written = 4 * 3;
  } else {
    // The table's object and two fragments, too few for the store's own
    // policy to merge them.
    run_sql(store, "CREATE TABLE t AS SELECT i AS n FROM range(5) r(i)");
    run_sql(store, "INSERT INTO t VALUES (10), (11)");
    run_sql(store, "INSERT INTO t VALUES (12), (13)");
    written = 5 + 2 + 2;
  }
  const std::int64_t rows = current_rows(*store);
  ASSERT_EQ(rows, written);
  if (point.mode == "reconcile") {
    auto row = catalog::ResultRepo(store->catalog()).find_table("t");
    ASSERT_OK(row);
    auto merged = merge_small_fragments(*store, **row, FragmentMergePolicy{1000, 2});
    ASSERT_OK(merged);
    ASSERT_TRUE(*merged);
  }
  testing::RootedStore::wait_past_grace();

  store.reset();
  env_.stores_.clear();
  env_.catalog_->close();
  const int status = testing::run_child_process(
      {TAVRO_STORE_RECOVERY_CHILD, testing::child_catalog_where(env_.place_), env_.root(),
       std::string(point.name), std::string(point.mode)});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child did not reach " << point.name << " (status " << status << ")";

  env_.catalog_.emplace(env_.place_.open());
  store = env_.open_store();
  testing::RootedStore::wait_past_grace();
  for (int run = 0; run < 2; ++run) ASSERT_OK(recover_at_startup(*store));
  EXPECT_EQ(current_rows(*store), rows);
  // The first pass may retire a version superseded by the merge; what only
  // that version listed goes in the same pass or, if younger than the
  // grace, in the next.
  ASSERT_OK(store->reconcile_all_tenants(testing::RootedStore::kLease, true));
  testing::RootedStore::wait_past_grace();
  auto reconciled = store->reconcile_all_tenants(testing::RootedStore::kLease, true);
  ASSERT_OK(reconciled);
  EXPECT_EQ(current_rows(*store), rows);
  EXPECT_TRUE(reconciled->deferred.empty())
      << fmt::format("{}", fmt::join(reconciled->deferred, ", "));

  env_.expect_only_live_objects(*store);
  // A merge that did not publish before the kill is made by the next one.
  auto row = catalog::ResultRepo(store->catalog()).find_table("t");
  ASSERT_OK(row);
  ASSERT_OK(merge_small_fragments(*store, **row, FragmentMergePolicy{1000, 2}));
  auto after = catalog::ResultRepo(store->catalog()).find_table("t");
  ASSERT_OK(after);
  auto current = store->resolve_ready_version(**after, *(*after)->current_version);
  ASSERT_OK(current);
  EXPECT_EQ(current->manifest->fragments.size(), 1u);
  EXPECT_EQ(current_rows(*store), rows);

  // A version built on the merge lists the merge's fragment, which the
  // merge's own version wrote: once that version is retired, the fragment
  // lives on through the listing alone.
  add_three_rows(store);
  testing::RootedStore::wait_past_grace();
  for (int pass = 0; pass < 2; ++pass)
    ASSERT_OK(store->reconcile_all_tenants(testing::RootedStore::kLease, true));
  EXPECT_EQ(current_rows(*store), rows + 3);
  EXPECT_EQ(env_.text("SELECT CAST(count(*) AS TEXT) FROM result_table_versions WHERE table_name = "
                      "'t' AND status = 'ready'"),
            "1");
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto [c, r, p, w] = info.param;
  return testing::crash_case_name(c, r, kPoints[p].name) +
         (w == Written::Statements ? "_statements" : "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, FragmentMergeCrashTest,
    ::testing::Combine(::testing::Values(CatalogBackend::Sqlite, CatalogBackend::Postgres),
                       ::testing::Values(RootBackend::Local, RootBackend::S3),
                       ::testing::Range<std::size_t>(0, std::size(kPoints)),
                       ::testing::Values(Written::Versions, Written::Statements)),
    param_name);

}  // namespace
}  // namespace tavro::store
