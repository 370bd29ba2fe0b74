#pragma once

// Test-only: how the crash children open what their parent set up: the
// catalog at a SQLite folder or a Postgres URL, and a result store over it
// and the root, with a lease keeper where the catalog is shared.

#include <memory>
#include <string>

#include "db/catalog/catalog.h"
#include "db/catalog/lease/lease_keeper.h"
#include "db/config/environment.h"
#include "db/store/result_store.h"
#include "db/store/testing/store_test_env.h"
#include "platform/engine/engine.h"

namespace tavro::store::testing {

// Opens the catalog at `where`: a Postgres URL, else a SQLite artifact
// folder; each call a fresh connection.
inline catalog::CatalogConnector child_catalog(std::string where, std::uint32_t pool) {
  return [where = std::move(where), pool]() -> Result<catalog::Catalog> {
    if (where.starts_with("postgres"))
      return catalog::Catalog::open_postgres({where, pool, std::nullopt});
    catalog::SqliteOpenOptions o;
    o.artifact_dir = where;
    o.env = config::env_from_map({});
    return catalog::Catalog::open_sqlite(o);
  };
}

// A result store over `cat` (opened by `connect`) and `root`. Only a
// Postgres catalog gets a keeper: a SQLite one is not shared.
inline Result<std::shared_ptr<ResultStore>> open_child_store(
    const catalog::Catalog& cat, const catalog::CatalogConnector& connect, const std::string& root,
    catalog::LeaseTiming timing) {
  std::shared_ptr<catalog::LeaseKeeper> keeper;
  if (cat.dialect() == catalog::SqlDialect::Postgres) {
    auto k = catalog::LeaseKeeper::spawn(connect, timing);
    if (!k) return fail(std::move(k.error()));
    keeper = *k;
  }
  auto eng = engine::Engine::open({});
  if (!eng) return fail(std::move(eng.error()));
  ResultStoreOptions o{storage::StorageUrl::parse(root).value(),
                       catalog::TenantCatalog(cat, db::TenantBinding::make()),
                       registry_for(root),
                       *eng,
                       timing,
                       keeper,
                       {},
                       {}};
  return ResultStore::open(std::move(o));
}

}  // namespace tavro::store::testing
