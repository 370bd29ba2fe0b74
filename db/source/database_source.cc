#include "db/source/database_source.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quoting.h"
#include "db/source/sealing.h"

namespace tavro::source {
namespace {

TavroError source_error(std::string_view source_id, std::string message) {
  return TavroError::Source{std::string(source_id), std::move(message)};
}

// A table of a remote database: a scan is the remote scan function over
// the table lent to the engine, its rows limited by the tenant filter.
class DatabaseTable final : public SourceTable {
 public:
  DatabaseTable(std::vector<SourceColumn> columns, std::optional<std::string> tenant_column,
                std::shared_ptr<const RemoteTable> remote, std::string key)
      : SourceTable(std::move(columns), std::move(tenant_column)),
        remote_(std::move(remote)),
        key_(std::move(key)) {}

  Result<std::string> scan_sql(const std::string& tenant_filter) const override {
    return fmt::format("SELECT * FROM {}({}){}", SourceEngine::kRemoteScanFunction,
                       quote_string_literal(key_),
                       tenant_filter.empty() ? "" : " WHERE " + tenant_filter);
  }

 private:
  // Held so the lent table lives as long as this one.
  std::shared_ptr<const RemoteTable> remote_;
  std::string key_;
};

Result<std::string> require_connection_url(std::string_view source_id,
                                           const SourceConnection& connection) {
  if (!connection.url)
    return fail(source_error(source_id, "a database source requires a connection URL"));
  return *connection.url;
}

Result<RemoteAccess> remote_access(const SourceBuildOptions& options, std::string_view source_id,
                                   const SourceConnection& connection,
                                   const std::optional<TenantId>& owner) {
  RemoteAccess access;
  access.allow_local_hosts = options.allow_local_hosts;
  auto password = open_source_password(connection, options.sealing_key, source_id, owner);
  if (!password) return fail(std::move(password.error()));
  access.password = std::move(*password);
  return access;
}

// The pool connects lazily: connect once here so that a source that cannot
// be reached fails with the connection's own error.
Result<void> connect_once(RemotePool& pool, std::string_view source_id, std::string_view server) {
  auto first = pool.connect(nullptr);
  if (!first)
    return fail(source_error(
        source_id, fmt::format("Failed to connect to {}: {}", server, first.error().display())));
  pool.give_back(std::move(*first));
  return {};
}

}  // namespace

Result<SourceTables> build_federated_tables(SourceEngine& engine, std::string_view source_id,
                                            const std::shared_ptr<RemotePool>& pool,
                                            std::string_view schema,
                                            const std::optional<std::string>& tenant_column) {
  std::vector<std::string> names;
  {
    auto conn = pool->connect(nullptr);
    if (!conn)
      return fail(source_error(source_id, fmt::format("connecting to list the tables of `{}`: {}",
                                                      schema, conn.error().display())));
    auto listed = (*conn)->list_tables(schema, nullptr);
    if (!listed)
      return fail(source_error(source_id, fmt::format("listing the tables of `{}`: {}", schema,
                                                      listed.error().display())));
    names = std::move(*listed);
    pool->give_back(std::move(*conn));
  }
  std::sort(names.begin(), names.end());
  SourceTables out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto described = [&]() -> Result<std::vector<RemoteColumn>> {
      auto conn = pool->connect(nullptr);
      if (!conn) return fail(std::move(conn.error()));
      auto columns = (*conn)->describe(schema, name, nullptr);
      if (columns) pool->give_back(std::move(*conn));
      return columns;
    }();
    if (!described)
      return fail(source_error(source_id, fmt::format("building the provider for table `{}`: {}",
                                                      name, described.error().display())));
    std::vector<SourceColumn> columns;
    for (const auto& c : *described) columns.push_back({c.name, c.type});
    auto tenant = find_tenant_column(columns, tenant_column, source_id, name);
    if (!tenant) return fail(std::move(tenant.error()));
    auto remote = std::make_shared<const RemoteTable>(RemoteTable{
        std::string(source_id), pool, std::string(schema), name, std::move(*described)});
    std::string key = engine.lend_table(remote);
    out.emplace_back(name, std::make_shared<DatabaseTable>(std::move(columns), std::move(*tenant),
                                                           std::move(remote), std::move(key)));
  }
  return out;
}

Result<SourceTables> open_postgres_source(SourceEngine& engine, const SourceBuildOptions& options,
                                          std::string_view source_id,
                                          const SourceConnection& connection,
                                          const std::optional<TenantId>& owner) {
  auto url = require_connection_url(source_id, connection);
  if (!url) return fail(std::move(url.error()));
  auto access = remote_access(options, source_id, connection, owner);
  if (!access) return fail(std::move(access.error()));
  auto params = postgres_connection_params(*url, connection.options, *access);
  if (!params) return fail(source_error(source_id, params.error()));
  auto pool = RemotePool::make(RemoteDialect::Postgres, std::move(*params));
  if (auto connected = connect_once(*pool, source_id, "Postgres"); !connected)
    return fail(std::move(connected.error()));
  return build_federated_tables(engine, source_id, pool, "public", connection.tenant_column);
}

Result<SourceTables> open_mysql_source(SourceEngine& engine, const SourceBuildOptions& options,
                                       std::string_view source_id,
                                       const SourceConnection& connection,
                                       const std::optional<TenantId>& owner) {
  auto url = require_connection_url(source_id, connection);
  if (!url) return fail(std::move(url.error()));
  auto access = remote_access(options, source_id, connection, owner);
  if (!access) return fail(std::move(access.error()));
  auto params = mysql_connection_params(*url, connection.options, *access);
  if (!params) return fail(source_error(source_id, params.error()));
  std::string database = std::move(params->second);
  auto pool = RemotePool::make(RemoteDialect::Mysql, std::move(params->first));
  if (auto connected = connect_once(*pool, source_id, "MySQL"); !connected)
    return fail(std::move(connected.error()));
  return build_federated_tables(engine, source_id, pool, database, connection.tenant_column);
}

}  // namespace tavro::source
