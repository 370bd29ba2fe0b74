// Test-only: a process that runs start-up recovery or a reconcile pass over
// the given catalog and root with one failpoint armed; reaching the point
// kills it with SIGKILL, and the parent inspects what it left.
//
//   tavro_store_recovery_child <sqlite-dir|postgres-url> <root-url> <failpoint>
//   <recover|reconcile|merge|statement> [sql]
//
// "merge" merges the small fragments of table "t" (fewer than 1000 rows,
// more than two of them); "statement" runs the store statement `sql`.

#include <cstdio>

#include "db/catalog/catalog.h"
#include "db/catalog/repo/result_repo.h"
#include "db/store/recovery/reconcile.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/child_store.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/fragment_merge.h"

using namespace tavro;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const std::string where = argv[1], root = argv[2], point = argv[3], mode = argv[4];
  const auto open = store::testing::child_catalog(where, 4);
  auto cat = open();
  if (!cat) return std::fprintf(stderr, "%s\n", cat.error().display().c_str()), 3;
  const catalog::LeaseTiming timing{catalog::Duration::seconds(1), catalog::Duration::millis(250)};
  auto st = store::testing::open_child_store(*cat, open, root, timing);
  if (!st) return std::fprintf(stderr, "%s\n", st.error().display().c_str()), 3;
  store::arm_failpoint_kill(point);
  if (mode == "merge") {
    auto row = catalog::ResultRepo((*st)->catalog()).find_table("t");
    if (!row || !*row) return 4;
    auto merged = store::merge_small_fragments(**st, **row, store::FragmentMergePolicy{1000, 2});
    if (!merged) return std::fprintf(stderr, "%s\n", merged.error().display().c_str()), 6;
    return 0;
  }
  if (mode == "statement" && argc == 6) {
    auto conn = (*st)->engine()->connect();
    if (!conn) return std::fprintf(stderr, "%s\n", conn.error().display().c_str()), 3;
    auto ran = store::run_store_statement(*st, **conn, argv[5]);
    if (!ran) return std::fprintf(stderr, "%s\n", ran.error().display().c_str()), 6;
    return 0;
  }
  if (mode == "reconcile") {
    auto r = (*st)->reconcile_all_tenants(timing.duration, true);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 6;
    return 0;
  }
  auto r = store::recover_at_startup(**st);
  if (!r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 6;
  return 0;
}
