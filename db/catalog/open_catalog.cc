// Opening the catalog from the configuration.

#include "db/catalog/open_catalog.h"

#include <fmt/format.h>

#include "db/catalog/backend/driver_error.h"
#include "db/catalog/lease/lease_keeper.h"
#include "db/catalog/lease/lease_time.h"
#include "db/config/config.h"
#include "db/config/postgres_url.h"

namespace tavro::catalog {
namespace {

Result<Catalog> open_with(const config::CatalogConfig& catalog,
                          const std::filesystem::path& artifact_dir, const EnvLookup& env) {
  if (const auto* s = catalog.sqlite()) {
    SqliteOpenOptions o;
    if (s->path) o.path = s->path->string();
    o.artifact_dir = artifact_dir.string();
    o.env = env;
    return Catalog::open_sqlite(o);
  }
  const auto& p = *catalog.postgres();
  // The driver reads its options from the canonical form; a URL that does
  // not parse is refused with the parser's text, which never repeats it.
  auto canonical = config::PostgresUrl::to_canonical(p.url.expose());
  if (!canonical) {
    DriverFailure f;
    f.library = "libpq";
    f.message = fmt::format("configuration error: {}", canonical.error());
    return fail(TavroError::backend(CatalogError::from_driver(std::move(f))));
  }
  return Catalog::open_postgres({canonical->expose(), p.pool_size, p.max_lifetime_secs});
}

}  // namespace

Result<Catalog> open_catalog(const config::TavroConfig& cfg, const EnvLookup& env) {
  return open_with(cfg.catalog, cfg.artifact_dir, env);
}

CatalogConnector catalog_connector(const config::TavroConfig& cfg, EnvLookup env) {
  return [catalog = cfg.catalog, dir = cfg.artifact_dir, env = std::move(env)]() {
    return open_with(catalog, dir, env);
  };
}

Result<LeaseTiming> lease_timing_from_config(const config::LeaseConfig& lease) {
  auto t = lease.validate();
  if (!t) return fail(std::move(t.error()));
  return LeaseTiming{Duration::seconds(static_cast<std::uint64_t>(t->duration.count())),
                     Duration::seconds(static_cast<std::uint64_t>(t->heartbeat.count()))};
}

}  // namespace tavro::catalog
