#include "db/mutable/mutable_dialect.h"

#include <fmt/format.h>

#include "base/quoting.h"

namespace tavro::store {
namespace {

using arrow::TypeId;

std::string joined_idents(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_ident(names[i]);
  }
  return out;
}

template <typename TypeOf>
std::string column_list(const arrow::Schema& schema, TypeOf type_of) {
  std::string out;
  for (const auto& f : schema.fields()) {
    out += fmt::format("{} {}{}, ", quote_ident(f->name()), type_of(*f->type()),
                       f->nullable() ? "" : " NOT NULL");
  }
  return out + "tenant_id TEXT";
}

}  // namespace

std::string_view sqlite_column_type(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Timestamp: return "INTEGER";
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64: return "REAL";
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return "TEXT";
    default: return "BLOB";
  }
}

// Integers of every width are BIGINT: every integer is bound as a 64-bit
// value, and a narrower column would refuse it on the server's side.
std::string_view postgres_column_type(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean: return "BOOLEAN";
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Timestamp: return "BIGINT";
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64: return "DOUBLE PRECISION";
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return "TEXT";
    default: return "BYTEA";
  }
}

std::string MutableTableDialect::create_key_index(
    std::string_view table, const std::vector<std::string>& primary_key) const {
  // NULL tenants compare equal here (COALESCE), so two rows of no tenant
  // with one key collide as two rows of one tenant do.
  return fmt::format("CREATE UNIQUE INDEX {} ON {}((COALESCE(tenant_id, '')), {})",
                     quote_ident(fmt::format("{}__key", table)), quote_ident(table),
                     joined_idents(primary_key));
}

std::string MutableTableDialect::create_index(std::string_view table,
                                              const MutableIndex& index) const {
  return fmt::format("CREATE {}INDEX {} ON {}({})", index.unique ? "UNIQUE " : "",
                     quote_ident(index.name), quote_ident(table), joined_idents(index.columns));
}

std::string MutableTableDialect::insert(std::string_view table,
                                        const std::vector<std::string>& columns,
                                        std::size_t rows) const {
  std::string out = fmt::format("INSERT INTO {} ({}{}tenant_id) VALUES ", quote_ident(table),
                                joined_idents(columns), columns.empty() ? "" : ", ");
  std::size_t per_row = columns.size() + 1;
  std::size_t next = 1;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) out += ", ";
    out += '(';
    for (std::size_t c = 0; c < per_row; ++c) {
      if (c) out += ", ";
      out += fmt::format("${}", next++);
    }
    out += ')';
  }
  return out;
}

std::string MutableTableDialect::delete_rows(std::string_view table,
                                             std::string_view predicate) const {
  return fmt::format("DELETE FROM {} WHERE {}", quote_ident(table), predicate);
}

std::string MutableTableDialect::select(std::string_view table,
                                        const std::vector<std::string>& columns,
                                        std::optional<std::string_view> predicate,
                                        std::optional<std::uint64_t> limit) const {
  std::string out = fmt::format("SELECT {} FROM {}", columns.empty() ? "*" : joined_idents(columns),
                                quote_ident(table));
  if (predicate) out += fmt::format(" WHERE {}", *predicate);
  if (limit) out += fmt::format(" LIMIT {}", *limit);
  return out;
}

std::string SqliteMutableDialect::create_table(std::string_view table,
                                               const arrow::Schema& schema) const {
  return fmt::format("CREATE TABLE {} ({})", quote_ident(table),
                     column_list(schema, sqlite_column_type));
}

std::string SqliteMutableDialect::drop_table(std::string_view table) const {
  return fmt::format("DROP TABLE IF EXISTS {}", quote_ident(table));
}

std::string PostgresMutableDialect::create_table(std::string_view table,
                                                 const arrow::Schema& schema) const {
  return fmt::format("CREATE TABLE {} ({})", quote_ident(table),
                     column_list(schema, postgres_column_type));
}

std::string PostgresMutableDialect::drop_table(std::string_view table) const {
  return fmt::format("DROP TABLE IF EXISTS {} CASCADE", quote_ident(table));
}

std::shared_ptr<const MutableTableDialect> mutable_dialect_for(const catalog::Catalog& catalog) {
  if (catalog.dialect() == catalog::SqlDialect::Postgres)
    return std::make_shared<PostgresMutableDialect>(catalog);
  return std::make_shared<SqliteMutableDialect>(catalog);
}

}  // namespace tavro::store
