#pragma once

// Opening the catalog named by the configuration.

#include "db/catalog/backend/handle.h"
#include "db/config/environment.h"

namespace tavro::config {
struct TavroConfig;
}

namespace tavro::catalog {

// Opens the catalog of the configuration: the SQLite file ("catalog.db" under
// artifact_dir unless [catalog.sqlite] path names one) or the Postgres pool.
// env serves TAVRO_SQLITE_VFS; the process environment when empty.
[[nodiscard]] Result<Catalog> open_catalog(const config::TavroConfig& config,
                                           const EnvLookup& env = {});

}  // namespace tavro::catalog
