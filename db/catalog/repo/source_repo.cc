#include "db/catalog/repo/source_repo.h"

#include <fmt/format.h>

#include "db/catalog/repo/row_guards.h"

namespace tavro::catalog {

Result<void> SourceRepo::insert_source(std::string_view source_id, SourceType type,
                                       const SourceConnection& connection) const {
  auto options = connection.serialize();
  if (!options) return fail(std::move(options.error()));
  const auto tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        conn.set_tenant(tenant);
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(source_id)));
        a.push(CatalogValue::text(std::string(source_id)));
        a.push(CatalogValue::text(write_source_type(type)));
        a.push(CatalogValue::text(connection.url.value_or("")));
        a.push(CatalogValue::text(*options));
        a.push(tenant_value(tenant));
        auto n = conn.execute(
            "INSERT INTO sources (source_id, name, source_type, uri, options, tenant_id) VALUES "
            "($1, $2, $3, $4, $5, $6)",
            a);
        if (!n) return bfail(n.error());
        return {};
      }));
}

Result<std::optional<RegisteredSource>> SourceRepo::find_source(std::string_view source_id) const {
  const auto tenant = catalog_.current_tenant();
  auto row = to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(source_id)));
        a.push(tenant_value(tenant));
        return conn.fetch_optional<SourceRow>(
            fmt::format("SELECT {} FROM sources WHERE source_id = $1 AND (tenant_id = $2 OR "
                        "tenant_id IS NULL)",
                        kSourceColumns),
            a);
      }));
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<RegisteredSource>{};
  auto source = RegisteredSource::from_row(std::move(**row));
  if (!source) return fail(std::move(source.error()));
  return std::optional<RegisteredSource>{std::move(*source)};
}

Result<std::vector<SourceRow>> SourceRepo::list_sources() const {
  const auto tenant = catalog_.current_tenant();
  return to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        CatalogArgs a;
        a.push(tenant_value(tenant));
        return conn.fetch_all<SourceRow>(
            fmt::format("SELECT {} FROM sources WHERE tenant_id = $1 OR tenant_id IS NULL ORDER "
                        "BY created_at",
                        kSourceColumns),
            a);
      }));
}

Result<std::optional<SourceRow>> SourceRepo::get_source(std::string_view source_id) const {
  const auto tenant = catalog_.current_tenant();
  return to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(source_id)));
        const std::string visible = visible_tenant_clause(tenant, a);
        return conn.fetch_optional<SourceRow>(
            fmt::format("SELECT {} FROM sources WHERE source_id = $1{}", kSourceColumns, visible),
            a);
      }));
}

Result<std::vector<SourceRow>> SourceRepo::list_all_sources() const {
  return to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        return conn.fetch_all<SourceRow>(
            fmt::format("SELECT {} FROM sources ORDER BY created_at", kSourceColumns));
      }));
}

Result<std::optional<OwnedSourceRow>> SourceRepo::source_by_id(std::string_view source_id) const {
  return to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(source_id)));
        return conn.fetch_optional<OwnedSourceRow>(
            fmt::format("SELECT {}, tenant_id FROM sources WHERE source_id = $1", kSourceColumns),
            a);
      }));
}

Result<std::vector<OwnedSourceRow>> SourceRepo::list_all_owned_sources() const {
  return to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        return conn.fetch_all<OwnedSourceRow>(fmt::format(
            "SELECT {}, tenant_id FROM sources ORDER BY created_at, source_id", kSourceColumns));
      }));
}

Result<std::uint64_t> SourceRepo::delete_source(std::string_view source_id) const {
  const auto tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        conn.set_tenant(tenant);
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(source_id)));
        a.push(tenant_value(tenant));
        return conn.execute(
            "DELETE FROM sources WHERE source_id = $1 AND (tenant_id = $2 OR (tenant_id IS NULL "
            "AND $2 IS NULL))",
            a);
      }));
}

}  // namespace tavro::catalog
