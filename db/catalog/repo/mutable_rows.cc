#include "db/catalog/repo/mutable_rows.h"

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/repo/tenant_guard.h"

namespace tavro::catalog {
BResult<MutableTableRow> MutableTableRow::decode(const CatalogRow& row) {
  MutableTableRow r;
  RowReader in(row);
  in.text("id", r.id)
      .text("schema_json", r.schema_json)
      .text("primary_key", r.primary_key)
      .opt_text("tenant_id", r.tenant_id)
      .text("user_metadata", r.user_metadata)
      .opt_text("order_column", r.order_column);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

BResult<MutableTableDefRow> MutableTableDefRow::decode(const CatalogRow& row) {
  MutableTableDefRow r;
  RowReader in(row);
  in.text("schema_json", r.schema_json)
      .text("primary_key", r.primary_key)
      .opt_text("tenant_id", r.tenant_id)
      .text("user_metadata", r.user_metadata)
      .opt_text("order_column", r.order_column);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

BResult<MutableIndexRow> MutableIndexRow::decode(const CatalogRow& row) {
  MutableIndexRow r;
  RowReader in(row);
  in.text("index_name", r.index_name).text("columns", r.columns).i64("is_unique", r.is_unique);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

BResult<std::vector<MutableTableRow>> MutableRepo::list_all_tables(CatalogConn& conn) {
  return conn.fetch_all<MutableTableRow>(
      "SELECT id, schema_json, primary_key, tenant_id, user_metadata, order_column FROM "
      "mutable_tables ORDER BY id");
}

BResult<std::vector<MutableTableRow>> MutableRepo::list_tables(
    CatalogConn& conn, const std::optional<TenantId>& tenant) {
  if (!tenant)
    return conn.fetch_all<MutableTableRow>(
        "SELECT id, schema_json, primary_key, tenant_id, user_metadata, order_column FROM "
        "mutable_tables WHERE tenant_id IS NULL ORDER BY id");
  CatalogArgs a;
  a.push(tenant_value(tenant));
  return conn.fetch_all<MutableTableRow>(
      "SELECT id, schema_json, primary_key, tenant_id, user_metadata, order_column FROM "
      "mutable_tables WHERE tenant_id = $1 ORDER BY id",
      a);
}

BResult<std::optional<MutableTableDefRow>> MutableRepo::get_table(
    CatalogConn& conn, std::string_view id, const std::optional<TenantId>& tenant) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(id)));
  a.push(tenant_value(tenant));
  return conn.fetch_optional<MutableTableDefRow>(
      "SELECT schema_json, primary_key, tenant_id, user_metadata, order_column FROM "
      "mutable_tables WHERE id = $1 AND (tenant_id = $2 OR tenant_id IS NULL)",
      a);
}

BResult<std::vector<MutableIndexRow>> MutableRepo::load_index_rows(CatalogConn& conn,
                                                                   std::string_view table_id) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table_id)));
  return conn.fetch_all<MutableIndexRow>(
      "SELECT index_name, columns, is_unique FROM mutable_table_indexes WHERE table_id = $1 "
      "ORDER BY index_name",
      a);
}

}  // namespace tavro::catalog
