#pragma once

// Registered outside sources as SQL sees them: the source whose id is `s`
// is the engine catalog `s` with the one schema `public`, whose tables are
// `s.public.<table>`.
//
// The registry keeps the built tables of every source in memory, each entry
// with the tenant that owns the source. Every answer it gives a caller is
// about the sources that caller's tenancy may see: its own and the shared
// ones for a tenant, the shared ones only without a tenant, every source
// for unscoped (the server's own) work. A source of another tenant is, to a
// caller, no source at all ("source `{}` not found"), never a refusal that
// would tell it exists.
//
// A table scan enforces the source's tenant column itself: the column is
// part of the built table, found when the source is built, and a table that
// lacks it fails the build, so no scan of a scoped source ever runs
// unfiltered.

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/catalog.h"
#include "db/catalog/repo/source_rows.h"
#include "db/config/config.h"
#include "db/session/source_catalogs.h"

namespace tavro::engine {
class Engine;
}

namespace tavro::storage {
class StorageRegistry;
}

namespace tavro::db {
class Session;
}

namespace tavro::source {

using catalog::SourceConnection;
using catalog::SourceFormat;
using catalog::SourceType;
using db::MutableScanTenancy;

// A source's kind and connection options, as its catalog row holds them.
struct SourceDefinition {
  SourceType type = SourceType::File;
  SourceConnection connection;
  bool operator==(const SourceDefinition&) const = default;
};

// One column of a source table as the engine reads it.
struct SourceColumn {
  std::string name;
  // The engine's type name ("BIGINT", "VARCHAR", "DECIMAL(10,2)", ...).
  std::string type;
  bool operator==(const SourceColumn&) const = default;
};

// One table of a built source: its columns and the column that holds a
// row's tenant, both fixed when the source was built.
class SourceTable {
 public:
  SourceTable(std::vector<SourceColumn> columns, std::optional<std::string> tenant_column)
      : columns_(std::move(columns)), tenant_column_(std::move(tenant_column)) {}
  virtual ~SourceTable() = default;
  const std::vector<SourceColumn>& columns() const { return columns_; }
  // As the table names it; none: the table's rows belong to no tenant.
  const std::optional<std::string>& tenant_column() const { return tenant_column_; }
  // The query the engine runs for one scan of the table, its rows limited
  // by `tenant_filter` (an SQL condition over the table's columns; empty
  // for none).
  [[nodiscard]] virtual Result<std::string> scan_sql(const std::string& tenant_filter) const = 0;

 private:
  std::vector<SourceColumn> columns_;
  std::optional<std::string> tenant_column_;
};

// The table's column that a source's `tenant_column` setting names (the
// last part of a dotted name, matched as the engine matches a column
// name); none without a setting. A table without that column fails: its
// scans could not be scoped.
[[nodiscard]] Result<std::optional<std::string>> find_tenant_column(
    const std::vector<SourceColumn>& columns, const std::optional<std::string>& setting,
    std::string_view source_id, std::string_view table);

// A built source: immutable once made; callers keep what they received
// while the registry replaces or evicts the entry.
struct CachedSource {
  std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>> tables;
  SourceDefinition definition;
  // The tenant that owns the source; none for a shared source.
  std::optional<TenantId> owner;
  // The column of every table that holds a row's tenant, as the table
  // names it; none: the source's rows are not scoped.
  std::optional<std::string> tenant_column;

  bool visible_to(const MutableScanTenancy& tenancy) const;
  const SourceTable* table(std::string_view name) const;
};

// What building a source may use and must respect.
struct SourceBuildOptions {
  // Object stores of [storage]; a file source's store comes from it.
  std::shared_ptr<storage::StorageRegistry> storage;
  // Local directories a file source may read below ([sources] roots); none:
  // no local file sources.
  std::vector<std::filesystem::path> roots;
  // Directories no source ever reads, nor reads around: the result root,
  // the staging area, the artifact directory.
  std::vector<std::filesystem::path> forbidden;
  // The result root's URL: no cloud source reads inside it.
  std::optional<std::string> result_root;
  // The key that opens sealed credentials ([sources] sealing_key).
  std::optional<config::SecretString> sealing_key;
  // Whether a database source may reach a Unix socket or a loopback or
  // link-local host ([sources] allow_local_hosts).
  bool allow_local_hosts = false;
};

// The sources' side of the engine: the scan function, the file readers and
// the source catalogs (source_engine.h).
class SourceEngine;

class SourceRegistry final : public db::SourceCatalogs,
                             public std::enable_shared_from_this<SourceRegistry> {
 public:
  // An empty registry over the catalog, whose tables the engine reads
  // through the functions it installs on `engine` here. Before the engine's
  // configuration is locked.
  [[nodiscard]] static Result<std::shared_ptr<SourceRegistry>> make(
      std::shared_ptr<engine::Engine> engine, catalog::Catalog catalog, SourceBuildOptions options);

  // The session's sources: the registry over the session's engine and
  // settings, every stored source of every tenant built into it, oldest
  // first (a source that fails is logged, "Failed to build source at
  // startup: {}", and built again at its first use), installed in the
  // session. A source row that does not decode fails the whole open.
  [[nodiscard]] static Result<std::shared_ptr<SourceRegistry>> open(db::Session& session,
                                                                    catalog::Catalog catalog);

  ~SourceRegistry() override;

  // The cached entry, whatever its owner (the server's own use).
  std::shared_ptr<const CachedSource> cached(std::string_view source_id) const;
  // The cached entry when it was built from this definition and owner.
  std::shared_ptr<const CachedSource> cached_if_current(std::string_view source_id,
                                                        const SourceDefinition& definition,
                                                        const std::optional<TenantId>& owner) const;
  // Stores an entry built elsewhere, replacing any older one.
  std::shared_ptr<const CachedSource> insert(
      std::string_view source_id, SourceDefinition definition, std::optional<TenantId> owner,
      std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>> tables);
  // Drops the entry (and its catalog); an unknown id is no error.
  void evict(std::string_view source_id);
  // The ids of the cached sources the tenancy may see, in no defined order.
  std::vector<std::string> cached_names(const MutableScanTenancy& tenancy) const;
  // The table names of a cached source the tenancy may see, in build
  // order; empty for any other id.
  std::vector<std::string> table_names(std::string_view source_id,
                                       const MutableScanTenancy& tenancy) const;

  // The entry for the definition: the cached one while it is current, else
  // built and cached. Builds are single-flight per source: callers that
  // miss on a source while it is being built wait for that build and share
  // its entry (or its error); a build of one source never waits for
  // another's, which may be slow remote I/O.
  [[nodiscard]] Result<std::shared_ptr<const CachedSource>> get_or_build(
      std::string_view source_id, const SourceDefinition& definition,
      const std::optional<TenantId>& owner);
  // A new source: its tables are built first (so a source that cannot be
  // opened, or whose tables lack the tenant column or carry a `tenant_id`
  // column beside another one named, is never recorded), then `persist`
  // records it (the catalog
  // row); only when that succeeds is the entry cached and shown to SQL.
  // On any failure nothing is cached.
  [[nodiscard]] Result<std::shared_ptr<const CachedSource>> add(
      std::string_view source_id, const SourceDefinition& definition,
      const std::optional<TenantId>& owner, const std::function<Status()>& persist);
  // The connection as it may be stored: a password in its URL moved into
  // the sealed option under [sources] sealing_key (sealing.h).
  [[nodiscard]] Result<catalog::SourceConnection> seal_url_password(
      std::string_view source_id, catalog::SourceConnection connection,
      const std::optional<TenantId>& owner) const;
  // The source as the catalog holds it now, for the tenancy: NotFound
  // "source `{}` not found" when no row exists (the id is evicted) or the
  // tenancy may not see it (nothing changes); rebuilt when its settings
  // changed.
  [[nodiscard]] Result<std::shared_ptr<const CachedSource>> resolve(
      std::string_view source_id, const MutableScanTenancy& tenancy);

  // The scan of one table for the tenancy: the query the engine runs.
  [[nodiscard]] Result<std::string> scan_sql(std::string_view source_id, std::string_view table,
                                             const MutableScanTenancy& tenancy) const;

  // db::SourceCatalogs
  [[nodiscard]] Status prepare(const std::vector<std::string>& catalogs,
                               const MutableScanTenancy& tenancy) override;
  std::vector<std::string> hidden_from(const MutableScanTenancy& tenancy) const override;
  bool expands_into(std::string_view function) const override;

  // "SourceRegistry { cached: [\"a\", \"b\"], .. }"
  std::string debug() const;

 private:
  SourceRegistry(catalog::Catalog catalog, SourceBuildOptions options);

  // Makes the entry's catalog show exactly its tables.
  [[nodiscard]] Status expose(std::string_view source_id, const CachedSource& entry);

  catalog::Catalog catalog_;
  SourceBuildOptions options_;
  std::unique_ptr<SourceEngine> engine_;
  mutable std::shared_mutex cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedSource>> cache_;
  // Builds under way, by source id, with the definition and owner each was
  // started for. The lock is held for look-ups and records only.
  struct Flight {
    SourceDefinition definition;
    std::optional<TenantId> owner;
    std::shared_future<Result<std::shared_ptr<const CachedSource>>> result;
  };
  std::mutex flights_mu_;
  std::unordered_map<std::string, Flight> flights_;

  [[nodiscard]] Status check_id(std::string_view source_id) const;
  // Caches the built tables and shows them to SQL.
  [[nodiscard]] Result<std::shared_ptr<const CachedSource>> publish(
      std::string_view source_id, const SourceDefinition& definition,
      const std::optional<TenantId>& owner,
      std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>> tables);
  [[nodiscard]] Result<std::shared_ptr<const CachedSource>> build_entry(
      std::string_view source_id, const SourceDefinition& definition,
      const std::optional<TenantId>& owner);
};

// The tables of one source (no caching here): one table for a file source,
// one per remote table for a database source.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>>>
build_source_provider(SourceEngine& engine, const SourceBuildOptions& options,
                      std::string_view source_id, const SourceDefinition& definition,
                      const std::optional<TenantId>& owner);

// The table name of a file source: the URL's last path part up to its
// first '.' ("s3://b/data/events.2024.parquet" names "events").
std::string table_name_from_url(std::string_view url);

// The name of a registered source's first table, the one its SQL reads, as
// the session's current tenant (or an unscoped caller) sees the source.
[[nodiscard]] Result<std::string> first_source_table(const db::Session& session,
                                                     std::string_view source_id);

}  // namespace tavro::source
