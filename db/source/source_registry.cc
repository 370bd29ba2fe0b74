#include "db/source/source_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/quoting.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/tenant_catalog.h"
#include "db/session/session.h"
#include "db/source/database_source.h"
#include "db/source/file_source.h"
#include "db/source/sealing.h"
#include "db/source/source_engine.h"
#include "db/storage/storage.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::source {
namespace {

constexpr std::string_view kTarget = "tavro_db::source";

// Catalog names of the engine's own that no source may take, whether or
// not they are attached yet when the source is built.
constexpr std::string_view kEngineCatalogs[] = {"tavro",  "mutable", "memory",
                                                "system", "temp",    "main"};

TavroError not_found(std::string_view source_id) {
  return TavroError::NotFound{{NotFoundTarget::Source{std::string(source_id)}}};
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The condition that keeps the rows the tenancy may see: its own and those
// of no tenant for a tenant, only those of no tenant without one, all for
// unscoped work. Values are compared as text, exactly.
std::string tenant_filter(const std::optional<std::string>& column,
                          const MutableScanTenancy& tenancy) {
  if (!column || tenancy.unscoped) return "";
  std::string c = fmt::format("CAST({} AS VARCHAR)", quote_ident(*column));
  if (tenancy.tenant) {
    return fmt::format("({} = {} OR {} IS NULL)", c,
                       quote_string_literal(tenancy.tenant->to_string()), c);
  }
  return c + " IS NULL";
}

}  // namespace

bool CachedSource::visible_to(const MutableScanTenancy& tenancy) const {
  if (tenancy.unscoped || !owner) return true;
  return tenancy.tenant && *tenancy.tenant == *owner;
}

const SourceTable* CachedSource::table(std::string_view name) const {
  for (const auto& [n, t] : tables) {
    if (n == name) return t.get();
  }
  return nullptr;
}

Result<std::optional<std::string>> find_tenant_column(const std::vector<SourceColumn>& columns,
                                                      const std::optional<std::string>& setting,
                                                      std::string_view source_id,
                                                      std::string_view table) {
  if (!setting) return std::optional<std::string>{};
  auto parts = parse_dotted_name(*setting);
  std::string wanted = parts ? parts->back() : *setting;
  for (const auto& c : columns) {
    if (c.name == wanted) return std::optional<std::string>{c.name};
  }
  for (const auto& c : columns) {
    if (same_name_ignoring_case(c.name, wanted)) return std::optional<std::string>{c.name};
  }
  return fail(TavroError::Source{
      std::string(source_id),
      fmt::format("the tenant column `{}` is not a column of table `{}`: its rows could not be "
                  "scoped by tenant",
                  *setting, table)});
}

Result<std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>>>
build_source_provider(SourceEngine& engine, const SourceBuildOptions& options,
                      std::string_view source_id, const SourceDefinition& definition,
                      const std::optional<TenantId>& owner) {
  switch (definition.type) {
    case SourceType::File:
      return build_file_provider(engine, options, source_id, definition.connection, owner);
    case SourceType::Postgres:
      return open_postgres_source(engine, options, source_id, definition.connection, owner);
    case SourceType::Mysql:
      return open_mysql_source(engine, options, source_id, definition.connection, owner);
  }
  return fail(TavroError::other("unknown source type"));
}

SourceRegistry::SourceRegistry(catalog::Catalog catalog, SourceBuildOptions options)
    : catalog_(std::move(catalog)), options_(std::move(options)) {}

SourceRegistry::~SourceRegistry() = default;

Result<std::shared_ptr<SourceRegistry>> SourceRegistry::make(std::shared_ptr<engine::Engine> engine,
                                                             catalog::Catalog catalog,
                                                             SourceBuildOptions options) {
  std::shared_ptr<SourceRegistry> registry(
      new SourceRegistry(std::move(catalog), std::move(options)));
  auto installed = SourceEngine::install(std::move(engine), registry);
  if (!installed) return fail(std::move(installed.error()));
  registry->engine_ = std::move(*installed);
  return registry;
}

Result<std::shared_ptr<SourceRegistry>> SourceRegistry::open(db::Session& session,
                                                             catalog::Catalog catalog) {
  const auto& config = session.config();
  SourceBuildOptions options;
  options.storage = session.storage_registry();
  options.roots = config.sources.roots;
  options.allow_local_hosts = config.sources.allow_local_hosts;
  for (const auto& dir : session.allowed_directories()) options.forbidden.emplace_back(dir);
  options.forbidden.push_back(session.staging_directory());
  options.forbidden.push_back(config.artifact_dir);
  if (const auto& root = session.storage_registry()->options().result_root)
    options.result_root = root->text();
  if (config.sources.sealing_key) {
    auto key = config.sources.sealing_key->resolve();
    if (!key) return fail(std::move(key.error()));
    if (auto k = read_sealing_key(*key); !k) return fail(std::move(k.error()));
    options.sealing_key = std::move(*key);
  }
  auto registry = make(session.engine().shared_from_this(), std::move(catalog), std::move(options));
  if (!registry) return fail(std::move(registry.error()));

  db::UnscopedSection startup;
  catalog::SourceRepo repo(catalog::TenantCatalog((*registry)->catalog_, nullptr));
  auto rows = repo.list_all_owned_sources();
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::tuple<std::string, SourceDefinition, std::optional<TenantId>>> sources;
  for (auto& owned : *rows) {
    auto registered = catalog::RegisteredSource::from_row(std::move(owned.row));
    if (!registered) return fail(std::move(registered.error()));
    std::string id = registered->source_id;
    auto [connection, type] = catalog::take_source_connection(std::move(*registered));
    sources.emplace_back(std::move(id), SourceDefinition{type, std::move(connection)},
                         owned.tenant);
  }
  for (const auto& [id, definition, owner] : sources) {
    if (auto built = (*registry)->get_or_build(id, definition, owner); !built) {
      log::warn(kTarget,
                fmt::format("Failed to build source at startup: {}", built.error().display()),
                {{"source_id", id}});
    }
  }
  session.install_sources(*registry);
  return registry;
}

std::shared_ptr<const CachedSource> SourceRegistry::cached(std::string_view source_id) const {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(std::string(source_id));
  return it == cache_.end() ? nullptr : it->second;
}

std::shared_ptr<const CachedSource> SourceRegistry::cached_if_current(
    std::string_view source_id, const SourceDefinition& definition,
    const std::optional<TenantId>& owner) const {
  auto entry = cached(source_id);
  if (entry && entry->definition == definition && entry->owner == owner) return entry;
  return nullptr;
}

std::shared_ptr<const CachedSource> SourceRegistry::insert(
    std::string_view source_id, SourceDefinition definition, std::optional<TenantId> owner,
    std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>> tables) {
  auto entry = std::make_shared<CachedSource>();
  entry->tables = std::move(tables);
  entry->tenant_column = definition.connection.tenant_column;
  entry->definition = std::move(definition);
  entry->owner = owner;
  std::unique_lock lock(cache_mu_);
  cache_[std::string(source_id)] = entry;
  return entry;
}

void SourceRegistry::evict(std::string_view source_id) {
  {
    std::unique_lock lock(cache_mu_);
    cache_.erase(std::string(source_id));
  }
  engine_->withdraw(source_id);
}

std::vector<std::string> SourceRegistry::cached_names(const MutableScanTenancy& tenancy) const {
  std::shared_lock lock(cache_mu_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : cache_) {
    if (entry->visible_to(tenancy)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> SourceRegistry::table_names(std::string_view source_id,
                                                     const MutableScanTenancy& tenancy) const {
  std::vector<std::string> out;
  auto entry = cached(source_id);
  if (!entry || !entry->visible_to(tenancy)) return out;
  for (const auto& [name, _] : entry->tables) out.push_back(name);
  return out;
}

Result<std::shared_ptr<const CachedSource>> SourceRegistry::get_or_build(
    std::string_view source_id, const SourceDefinition& definition,
    const std::optional<TenantId>& owner) {
  for (;;) {
    if (auto hit = cached_if_current(source_id, definition, owner)) return hit;
    std::promise<Result<std::shared_ptr<const CachedSource>>> promise;
    std::shared_future<Result<std::shared_ptr<const CachedSource>>> running;
    bool same = false;
    {
      std::lock_guard lock(flights_mu_);
      // Checked again under the lock: a build that finished since the
      // first look has recorded its entry and left.
      if (auto hit = cached_if_current(source_id, definition, owner)) return hit;
      if (auto it = flights_.find(std::string(source_id)); it != flights_.end()) {
        running = it->second.result;
        same = it->second.definition == definition && it->second.owner == owner;
      } else {
        flights_.emplace(std::string(source_id),
                         Flight{definition, owner, promise.get_future().share()});
      }
    }
    if (running.valid()) {
      auto outcome = running.get();
      // A build of other settings (the row changed meanwhile) says nothing
      // about these: look again once it is done.
      if (same) return outcome;
      continue;
    }
    auto outcome = build_entry(source_id, definition, owner);
    {
      std::lock_guard lock(flights_mu_);
      flights_.erase(std::string(source_id));
    }
    promise.set_value(outcome);
    return outcome;
  }
}

Status SourceRegistry::check_id(std::string_view source_id) const {
  for (auto reserved : kEngineCatalogs) {
    if (source_id == reserved || engine_->is_engine_catalog(source_id)) {
      return fail(TavroError::Source{std::string(source_id),
                                     "the id names one of the engine's own catalogs"});
    }
  }
  return {};
}

Result<std::shared_ptr<const CachedSource>> SourceRegistry::publish(
    std::string_view source_id, const SourceDefinition& definition,
    const std::optional<TenantId>& owner,
    std::vector<std::pair<std::string, std::shared_ptr<const SourceTable>>> tables) {
  std::vector<std::string> names;
  for (const auto& [name, _] : tables) names.push_back(name);
  auto entry = insert(source_id, definition, owner, std::move(tables));
  // Unscoped: the views are made by the server itself, whoever asked.
  db::UnscopedSection internal;
  if (auto st = engine_->expose(source_id, names); !st) {
    evict(source_id);
    return fail(std::move(st.error()));
  }
  return entry;
}

Result<std::shared_ptr<const CachedSource>> SourceRegistry::add(
    std::string_view source_id, const SourceDefinition& definition,
    const std::optional<TenantId>& owner, const std::function<Status()>& persist) {
  if (auto st = check_id(source_id); !st) return fail(std::move(st.error()));
  log::info(kTarget, "building source", {{"source_id", std::string(source_id)}});
  auto tables = build_source_provider(*engine_, options_, source_id, definition, owner);
  if (!tables) return fail(std::move(tables.error()));
  // A table that scopes its rows by a column of its own besides the one
  // named would be filtered by the wrong one.
  for (const auto& [name, table] : *tables) {
    const auto& column = table->tenant_column();
    if (!column || *column == "tenant_id") continue;
    for (const auto& c : table->columns()) {
      if (c.name != "tenant_id") continue;
      return fail(TavroError::Schema{fmt::format("{}.public.{}", source_id, name), *column,
                                     "the one tenant column of every table of the source",
                                     "the table's own `tenant_id` column already scopes it"});
    }
  }
  if (auto st = persist(); !st) return fail(std::move(st.error()));
  // A failure to show it leaves the row; the first use builds it again.
  return publish(source_id, definition, owner, std::move(*tables));
}

Result<std::shared_ptr<const CachedSource>> SourceRegistry::build_entry(
    std::string_view source_id, const SourceDefinition& definition,
    const std::optional<TenantId>& owner) {
  if (auto st = check_id(source_id); !st) return fail(std::move(st.error()));
  log::info(kTarget, "building source", {{"source_id", std::string(source_id)}});
  auto tables = build_source_provider(*engine_, options_, source_id, definition, owner);
  if (!tables) return fail(std::move(tables.error()));
  return publish(source_id, definition, owner, std::move(*tables));
}

Result<catalog::SourceConnection> SourceRegistry::seal_url_password(
    std::string_view source_id, catalog::SourceConnection connection,
    const std::optional<TenantId>& owner) const {
  return source::seal_url_password(std::move(connection), options_.sealing_key, source_id, owner);
}

Result<std::shared_ptr<const CachedSource>> SourceRegistry::resolve(
    std::string_view source_id, const MutableScanTenancy& tenancy) {
  catalog::SourceRepo repo(catalog::TenantCatalog(catalog_, nullptr));
  auto row = repo.source_by_id(source_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) {
    evict(source_id);
    return fail(not_found(source_id));
  }
  const auto& owner = (*row)->tenant;
  if (!tenancy.unscoped && owner && (!tenancy.tenant || *tenancy.tenant != *owner))
    return fail(not_found(source_id));
  auto registered = catalog::RegisteredSource::from_row(std::move((*row)->row));
  if (!registered) return fail(std::move(registered.error()));
  auto [connection, type] = catalog::take_source_connection(std::move(*registered));
  return get_or_build(source_id, SourceDefinition{type, std::move(connection)}, owner);
}

Result<std::string> SourceRegistry::scan_sql(std::string_view source_id, std::string_view table,
                                             const MutableScanTenancy& tenancy) const {
  auto entry = cached(source_id);
  if (!entry || !entry->visible_to(tenancy)) return fail(not_found(source_id));
  const SourceTable* t = entry->table(table);
  if (!t) {
    return fail(TavroError::Source{std::string(source_id),
                                   fmt::format("the source has no table `{}`", table)});
  }
  return t->scan_sql(tenant_filter(t->tenant_column(), tenancy));
}

Status SourceRegistry::prepare(const std::vector<std::string>& catalogs,
                               const MutableScanTenancy& tenancy) {
  for (const auto& name : catalogs) {
    if (engine_->is_engine_catalog(name)) continue;
    auto entry = resolve(name, tenancy);
    if (!entry) return fail(std::move(entry.error()));
  }
  return {};
}

std::vector<std::string> SourceRegistry::hidden_from(const MutableScanTenancy& tenancy) const {
  std::vector<std::string> out;
  for (auto& id : engine_->exposed()) {
    auto entry = cached(id);
    if (!entry || !entry->visible_to(tenancy)) out.push_back(std::move(id));
  }
  return out;
}

bool SourceRegistry::expands_into(std::string_view function) const {
  return SourceEngine::is_source_function(function);
}

std::string SourceRegistry::debug() const {
  std::string names;
  {
    std::shared_lock lock(cache_mu_);
    for (const auto& [id, _] : cache_)
      names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", id);
  }
  return fmt::format("SourceRegistry {{ cached: [{}], .. }}", names);
}

Result<std::string> first_source_table(const db::Session& session, std::string_view source_id) {
  auto registry = std::dynamic_pointer_cast<SourceRegistry>(session.sources());
  if (!registry)
    return fail(TavroError::config(
        fmt::format("source '{}' cannot be read: this process has no source registry", source_id)));
  const db::MutableScanTenancy tenancy{db::is_unscoped(), db::current_tenant(session.binding())};
  auto entry = registry->resolve(source_id, tenancy);
  if (!entry) return fail(std::move(entry.error()));
  if ((*entry)->tables.empty())
    return fail(TavroError::Inference{fmt::format("No tables found in source '{}'", source_id)});
  return (*entry)->tables.front().first;
}

}  // namespace tavro::source
