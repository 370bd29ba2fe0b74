// Versions that share objects, killed with SIGKILL at each step of their
// lives: two UPDATEs of a table without row ids (each writing one fragment
// again and listing the others' objects as they were), then the retention
// that retires the first two versions. After a restart, recovery and
// reconcile passes past the grace, the third version is whole: every row
// the statements that published left, every object it lists (those it
// shares with the retired versions among them) still there, and no object
// that no ready version lists. Both catalog backends, a local root and the
// S3 emulator.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "db/catalog/repo/result_repo.h"
#include "db/store/recovery/reconcile.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/child_process.h"
#include "db/store/testing/rooted_store.h"
#include "db/store/write/failpoint.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

using CatalogBackend = catalog::testing::Backend;
using RootBackend = storage::testing::Backend;

constexpr const char* kFirst = "UPDATE t SET s = 'u1' WHERE n = 15";
constexpr const char* kSecond = "UPDATE t SET s = 'u2' WHERE n = 25";

struct Point {
  std::string_view name;
  // Which step the child runs: 1 or 2 for an UPDATE, 3 for the reconcile
  // that retires the versions before the third.
  int step;
  // The killed step's work was committed before the kill.
  bool published;
};
constexpr Point kPoints[] = {
    {failpoints::kAfterVersionBegin, 1, false},
    {failpoints::kMidUpload, 1, false},
    {failpoints::kAfterVersionManifestWrite, 1, false},
    {failpoints::kBeforeVersionPublishCommit, 2, false},
    {failpoints::kAfterVersionPublishCommit, 1, true},
    {failpoints::kAfterVersionPublishCommit, 2, true},
    {failpoints::kRetentionAfterVersionDelete, 3, true},
    {failpoints::kReconcileMidSweep, 3, true},
};

using Param = std::tuple<CatalogBackend, RootBackend, std::size_t>;

class SharedObjectsCrashTest : public ::testing::TestWithParam<Param> {
 protected:
  SharedObjectsCrashTest() : env_(std::get<0>(GetParam()), std::get<1>(GetParam())) {}

  static void run_sql(const std::shared_ptr<ResultStore>& store, const std::string& sql) {
    auto conn = store->engine()->connect();
    ASSERT_OK(conn);
    auto ran = run_store_statement(store, **conn, sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().display();
  }

  std::shared_ptr<const VersionManifest> current(ResultStore& store) {
    auto row = catalog::ResultRepo(store.catalog()).find_table("t");
    if (!row || !*row || !(*row)->current_version) return nullptr;
    auto ready = store.resolve_ready_version(**row, *(*row)->current_version);
    return ready ? ready->manifest : nullptr;
  }

  // The rows of the current version, "n|s" sorted and joined by ",", read
  // from the objects its manifest lists; "" when one is unreadable.
  std::string current_rows(ResultStore& store) {
    auto m = current(store);
    if (!m) return "";
    std::vector<std::string> lines;
    for (const auto& f : m->fragments) {
      auto h = storage::ObjectStoreHandle::resolve(store.registry(),
                                                   storage::StorageUrl::parse(f.url).value());
      if (!h) return "";
      auto batches = storage::read_parquet_table(store.parquet(), *h);
      if (!batches) return "";
      for (const auto& b : *batches)
        for (std::int64_t i = 0; i < b.num_rows(); ++i)
          lines.push_back(b.column(0).value_to_string(i) + "|" + b.column(1).value_to_string(i));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
    return out;
  }

  // The table's rows after the first `updates` UPDATEs.
  static std::string expected_rows(int updates) {
    std::vector<std::string> lines;
    for (int n = 0; n < 40; ++n) {
      std::string s = "s";
      if (n == 15 && updates >= 1) s = "u1";
      if (n == 25 && updates >= 2) s = "u2";
      lines.push_back(fmt::format("{}|{}", n, s));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
    return out;
  }

  void restart(std::shared_ptr<ResultStore>& store) {
    store.reset();
    env_.stores_.clear();
    env_.catalog_->close();
  }

  testing::RootedStore env_;
};

TEST_P(SharedObjectsCrashTest, VersionsSharingObjectsLoseNothingReadyWhereverKilled) {
  const Point& point = kPoints[std::get<2>(GetParam())];
  auto store = env_.open_store();
  run_sql(store, "CREATE TABLE t AS SELECT i AS n, 's' AS s FROM range(0, 10) r(i)");
  for (int j = 1; j < 4; ++j)
    run_sql(store, fmt::format("INSERT INTO t SELECT i AS n, 's' AS s FROM range({}, {}) r(i)",
                               10 * j, 10 * j + 10));
  auto start = current(*store);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->fragments.size(), 4u);
  // Neither UPDATE touches these; every version lists them.
  const std::string shared_first = start->fragments[0].url, shared_last = start->fragments[3].url;
  for (int step = 1; step < point.step; ++step) run_sql(store, step == 1 ? kFirst : kSecond);
  testing::RootedStore::wait_past_grace();

  restart(store);
  std::vector<std::string> args{TAVRO_STORE_RECOVERY_CHILD,
                                testing::child_catalog_where(env_.place_), env_.root(),
                                std::string(point.name)};
  if (point.step == 3) {
    args.emplace_back("reconcile");
  } else {
    args.emplace_back("statement");
    args.emplace_back(point.step == 1 ? kFirst : kSecond);
  }
  const int status = testing::run_child_process(args);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child did not reach " << point.name << " (status " << status << ")";

  env_.catalog_.emplace(env_.place_.open());
  store = env_.open_store();
  testing::RootedStore::wait_past_grace();
  for (int run = 0; run < 2; ++run) ASSERT_OK(recover_at_startup(*store));
  const int done = point.step == 3 ? 2 : point.step - (point.published ? 0 : 1);
  EXPECT_EQ(current_rows(*store), expected_rows(done));
  // The steps the kill cut short are carried out again; the versions
  // before the third are retired past the grace.
  for (int step = done + 1; step <= 2; ++step) run_sql(store, step == 1 ? kFirst : kSecond);
  testing::RootedStore::wait_past_grace();
  ASSERT_OK(store->reconcile_all_tenants(testing::RootedStore::kLease, true));
  testing::RootedStore::wait_past_grace();
  auto reconciled = store->reconcile_all_tenants(testing::RootedStore::kLease, true);
  ASSERT_OK(reconciled);
  EXPECT_TRUE(reconciled->deferred.empty())
      << fmt::format("{}", fmt::join(reconciled->deferred, ", "));

  EXPECT_EQ(current_rows(*store), expected_rows(2));
  auto third = current(*store);
  ASSERT_TRUE(third);
  std::set<std::string> listed;
  for (const auto& f : third->fragments) listed.insert(f.url);
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_TRUE(listed.contains(shared_first) && listed.contains(shared_last));
  EXPECT_EQ(env_.text("SELECT CAST(count(*) AS TEXT) FROM result_table_versions WHERE table_name = "
                      "'t' AND status = 'ready'"),
            "1");
  env_.expect_only_live_objects(*store);
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  const auto [c, r, p] = info.param;
  return testing::crash_case_name(c, r, fmt::format("{}_step{}", kPoints[p].name, kPoints[p].step));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, SharedObjectsCrashTest,
                         ::testing::Combine(::testing::Values(CatalogBackend::Sqlite,
                                                              CatalogBackend::Postgres),
                                            ::testing::Values(RootBackend::Local, RootBackend::S3),
                                            ::testing::Range<std::size_t>(0, std::size(kPoints))),
                         param_name);

}  // namespace
}  // namespace tavro::store
