#pragma once

// Mutable-table definition rows and index rows as the catalog stores them,
// and the catalog statements that read them. Turning the stored texts into a
// typed definition belongs to the mutable tables themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tenant_id.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"
#include "db/catalog/backend/transaction.h"

namespace tavro::catalog {

struct MutableTableRow {
  std::string id;
  std::string schema_json;
  std::string primary_key;  // JSON array of column names
  std::optional<std::string> tenant_id;
  std::string user_metadata;  // JSON
  std::optional<std::string> order_column;
  [[nodiscard]] static BResult<MutableTableRow> decode(const CatalogRow& row);
};

// The same without the id, which the lookup by id already knows.
struct MutableTableDefRow {
  std::string schema_json;
  std::string primary_key;
  std::optional<std::string> tenant_id;
  std::string user_metadata;
  std::optional<std::string> order_column;
  [[nodiscard]] static BResult<MutableTableDefRow> decode(const CatalogRow& row);
};

struct MutableIndexRow {
  std::string index_name;
  std::string columns;  // JSON array of column names, not yet parsed
  std::int64_t is_unique = 0;
  [[nodiscard]] static BResult<MutableIndexRow> decode(const CatalogRow& row);
};

class MutableRepo {
 public:
  // Every table of every tenant, by id.
  [[nodiscard]] static BResult<std::vector<MutableTableRow>> list_all_tables(CatalogConn& conn);
  // Exactly the tenant's own tables (no tenant: the global ones), by id.
  [[nodiscard]] static BResult<std::vector<MutableTableRow>> list_tables(
      CatalogConn& conn, const std::optional<TenantId>& tenant);
  // The tenant's own table or a global one; never another tenant's.
  [[nodiscard]] static BResult<std::optional<MutableTableDefRow>> get_table(
      CatalogConn& conn, std::string_view id, const std::optional<TenantId>& tenant);
  // The index rows of one table, by index name.
  [[nodiscard]] static BResult<std::vector<MutableIndexRow>> load_index_rows(
      CatalogConn& conn, std::string_view table_id);
};

}  // namespace tavro::catalog
