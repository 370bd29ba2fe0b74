#pragma once

// Internal to db/source: the tables of a Postgres or MySQL source, one per
// table of the remote schema ("public") or database (the URL's), in byte
// order of their names. The tables and their columns are read once, when
// the source is built; every scan then reads the remote through the
// source's pool, with the projection, the filters and the limit the remote
// answers exactly as the engine would.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/source/remote_database.h"
#include "db/source/source_engine.h"
#include "db/source/source_registry.h"

namespace tavro::source {

using SourceTables = std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>>;

[[nodiscard]] Result<SourceTables> open_postgres_source(SourceEngine& engine,
                                                        const SourceBuildOptions& options,
                                                        std::string_view source_id,
                                                        const SourceConnection& connection,
                                                        const std::optional<TenantId>& owner);
[[nodiscard]] Result<SourceTables> open_mysql_source(SourceEngine& engine,
                                                     const SourceBuildOptions& options,
                                                     std::string_view source_id,
                                                     const SourceConnection& connection,
                                                     const std::optional<TenantId>& owner);

// The tables of the schema over the pool; the first table that cannot be
// described fails the whole source.
[[nodiscard]] Result<SourceTables> build_federated_tables(
    SourceEngine& engine, std::string_view source_id, const std::shared_ptr<RemotePool>& pool,
    std::string_view schema, const std::optional<std::string>& tenant_column);

}  // namespace tavro::source
