// Test-only: a process that runs start-up recovery or a reconcile pass over
// the given catalog and root with one failpoint armed; reaching the point
// kills it with SIGKILL, and the parent inspects what it left.
//
//   tavro_store_recovery_child <sqlite-dir|postgres-url> <root-url> <failpoint> <recover|reconcile>

#include <cstdio>

#include "db/catalog/catalog.h"
#include "db/catalog/lease_keeper.h"
#include "db/config/environment.h"
#include "db/store/failpoint.h"
#include "db/store/reconcile.h"
#include "db/store/startup_recovery.h"
#include "db/store/testing/store_test_env.h"

using namespace tavro;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string where = argv[1], root = argv[2], point = argv[3], mode = argv[4];
  auto open = [where]() -> Result<catalog::Catalog> {
    if (where.starts_with("postgres"))
      return catalog::Catalog::open_postgres({where, 4, std::nullopt});
    catalog::SqliteOpenOptions o;
    o.artifact_dir = where;
    o.env = config::env_from_map({});
    return catalog::Catalog::open_sqlite(o);
  };
  auto cat = open();
  if (!cat) return std::fprintf(stderr, "%s\n", cat.error().display().c_str()), 3;
  const catalog::LeaseTiming timing{catalog::Duration::seconds(1), catalog::Duration::millis(250)};
  std::shared_ptr<catalog::LeaseKeeper> keeper;
  if (cat->dialect() == catalog::SqlDialect::Postgres) {
    auto k = catalog::LeaseKeeper::spawn(open, timing);
    if (!k) return std::fprintf(stderr, "%s\n", k.error().display().c_str()), 3;
    keeper = *k;
  }
  auto eng = engine::Engine::open({});
  if (!eng) return 3;
  store::ResultStoreOptions o{storage::StorageUrl::parse(root).value(),
                              catalog::TenantCatalog(*cat, db::TenantBinding::make()),
                              store::testing::registry_for(root),
                              *eng,
                              timing,
                              keeper,
                              {},
                              {}};
  auto st = store::ResultStore::open(std::move(o));
  if (!st) return std::fprintf(stderr, "%s\n", st.error().display().c_str()), 3;
  store::arm_failpoint_kill(point);
  if (mode == "reconcile") {
    auto r = (*st)->reconcile_all_tenants(timing.duration, true);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 6;
    return 0;
  }
  auto r = store::recover_at_startup(**st);
  if (!r) return std::fprintf(stderr, "%s\n", r.error().display().c_str()), 6;
  return 0;
}
