#include "platform/flight/metadata.h"

#include <fmt/format.h>

#include "platform/flight/flight_status.h"
#include "platform/flight/ipc_bridge.h"

namespace tavro::flight {
namespace {

using arrow::field;

arrow::FieldPtr text(std::string name, bool nullable = true) {
  return field(std::move(name), arrow::utf8(), nullable);
}
arrow::FieldPtr int32_field(std::string name, bool nullable = true) {
  return field(std::move(name), arrow::int32(), nullable);
}

arrow::SchemaPtr catalogs_schema() {
  return arrow::schema({text("catalog_name", false)});
}

arrow::SchemaPtr db_schemas_schema() {
  return arrow::schema({text("catalog_name"), text("db_schema_name", false)});
}

arrow::SchemaPtr tables_schema(bool include_schema) {
  std::vector<arrow::FieldPtr> fields = {text("catalog_name"), text("db_schema_name"),
                                         text("table_name", false), text("table_type", false)};
  if (include_schema) fields.push_back(field("table_schema", arrow::binary(), false));
  return arrow::schema(std::move(fields));
}

arrow::SchemaPtr table_types_schema() {
  return arrow::schema({text("table_type", false)});
}

arrow::SchemaPtr primary_keys_schema() {
  return arrow::schema({text("catalog_name"), text("db_schema_name"), text("table_name", false),
                        text("column_name", false), text("key_name"),
                        int32_field("key_sequence", false)});
}

// Exported keys, imported keys and cross references share one schema.
arrow::SchemaPtr foreign_keys_schema() {
  return arrow::schema(
      {text("pk_catalog_name"), text("pk_db_schema_name"), text("pk_table_name", false),
       text("pk_column_name", false), text("fk_catalog_name"), text("fk_db_schema_name"),
       text("fk_table_name", false), text("fk_column_name", false),
       int32_field("key_sequence", false), text("fk_key_name"), text("pk_key_name"),
       field("update_rule", arrow::uint8(), false), field("delete_rule", arrow::uint8(), false)});
}

arrow::DataTypePtr sql_info_value_type() {
  auto int32_list = arrow::list(field("item", arrow::int32()));
  auto entries = field(
      "entries", arrow::struct_({field("key", arrow::int32(), false), field("value", int32_list)}),
      false);
  return arrow::union_(
      {field("string_value", arrow::utf8()), field("bool_value", arrow::boolean()),
       field("bigint_value", arrow::int64()), field("int32_bitmask", arrow::int32()),
       field("string_list", arrow::list(field("item", arrow::utf8()))),
       field("int32_to_int32_list_map", arrow::map(entries))},
      {0, 1, 2, 3, 4, 5}, arrow::UnionMode::Dense);
}

arrow::SchemaPtr sql_info_schema() {
  return arrow::schema(
      {field("info_name", arrow::uint32(), false), field("value", sql_info_value_type(), false)});
}

arrow::SchemaPtr xdbc_type_info_schema() {
  return arrow::schema({
      text("type_name", false),
      int32_field("data_type", false),
      int32_field("column_size"),
      text("literal_prefix"),
      text("literal_suffix"),
      field("create_params", arrow::list(field("item", arrow::utf8(), false))),
      int32_field("nullable", false),
      field("case_sensitive", arrow::boolean(), false),
      int32_field("searchable", false),
      field("unsigned_attribute", arrow::boolean()),
      field("fixed_prec_scale", arrow::boolean(), false),
      field("auto_increment", arrow::boolean()),
      text("local_type_name"),
      int32_field("minimum_scale"),
      int32_field("maximum_scale"),
      int32_field("sql_data_type", false),
      int32_field("datetime_subcode"),
      int32_field("num_prec_radix"),
      int32_field("interval_precision"),
  });
}

// ---- SqlInfo ---------------------------------------------------------------

// The SqlInfo ids this server answers, and their values.
struct InfoValue {
  std::uint32_t id;
  enum Kind { String, Bool, Int32 } kind;
  std::string s;
  bool b = false;
  std::int32_t i = 0;
};

std::vector<InfoValue> sql_info_values(const ServerIdentity& identity) {
  using K = InfoValue::Kind;
  return {
      {0, K::String, identity.name},     // FLIGHT_SQL_SERVER_NAME
      {1, K::String, identity.version},  // FLIGHT_SQL_SERVER_VERSION
      {2, K::String, "1.5.0"},           // FLIGHT_SQL_SERVER_ARROW_VERSION (columnar format)
      {3, K::Bool, "", false},           // FLIGHT_SQL_SERVER_READ_ONLY
      {4, K::Bool, "", true},            // FLIGHT_SQL_SERVER_SQL
      {5, K::Bool, "", false},           // FLIGHT_SQL_SERVER_SUBSTRAIT
      {8, K::Int32, "", false, 0},       // FLIGHT_SQL_SERVER_TRANSACTION: none
      {9, K::Bool, "", false},           // FLIGHT_SQL_SERVER_CANCEL
      {100, K::Int32, "", false, 0},     // FLIGHT_SQL_SERVER_STATEMENT_TIMEOUT
      {101, K::Int32, "", false, 0},     // FLIGHT_SQL_SERVER_TRANSACTION_TIMEOUT
      {500, K::Bool, "", false},         // SQL_DDL_CATALOG
      {501, K::Bool, "", false},         // SQL_DDL_SCHEMA
      {502, K::Bool, "", false},         // SQL_DDL_TABLE
      {503, K::Int32, "", false, 1},     // SQL_IDENTIFIER_CASE: case insensitive
      {504, K::String, "\""},            // SQL_IDENTIFIER_QUOTE_CHAR
      {505, K::Int32, "", false, 1},     // SQL_QUOTED_IDENTIFIER_CASE: case insensitive
      {506, K::Bool, "", true},          // SQL_ALL_TABLES_ARE_SELECTABLE
      {507, K::Int32, "", false, 3},     // SQL_NULL_ORDERING: nulls sorted at end
      {513, K::String, "\\"},            // SQL_SEARCH_STRING_ESCAPE
      {514, K::String, ""},              // SQL_EXTRA_NAME_CHARACTERS
      {515, K::Bool, "", true},          // SQL_SUPPORTS_COLUMN_ALIASING
      {516, K::Bool, "", true},          // SQL_NULL_PLUS_NULL_IS_NULL
  };
}

Result<arrow::RecordBatch> sql_info_batch(const sql::CommandGetSqlInfo& command,
                                          const ServerIdentity& identity) {
  auto all = sql_info_values(identity);
  std::vector<const InfoValue*> chosen;
  if (command.info_size() == 0) {
    for (const auto& v : all) chosen.push_back(&v);
  } else {
    for (std::uint32_t id : command.info()) {
      for (const auto& v : all) {
        if (v.id == id) chosen.push_back(&v);
      }
    }
  }
  arrow::PrimitiveBuilder<std::uint32_t> names(arrow::uint32());
  arrow::BinaryBuilder strings(arrow::utf8());
  arrow::BooleanBuilder bools;
  arrow::PrimitiveBuilder<std::int32_t> ints(arrow::int32());
  std::vector<std::int8_t> codes;
  std::vector<std::int32_t> offsets;
  for (const InfoValue* v : chosen) {
    names.append(v->id);
    switch (v->kind) {
      case InfoValue::String:
        codes.push_back(0);
        offsets.push_back(static_cast<std::int32_t>(strings.length()));
        strings.append(v->s);
        break;
      case InfoValue::Bool:
        codes.push_back(1);
        offsets.push_back(static_cast<std::int32_t>(bools.length()));
        bools.append(v->b);
        break;
      case InfoValue::Int32:
        codes.push_back(3);
        offsets.push_back(static_cast<std::int32_t>(ints.length()));
        ints.append(v->i);
        break;
    }
  }
  auto type = sql_info_value_type();
  std::vector<arrow::Array> children;
  auto add = [&](Result<arrow::Array> a) -> Status {
    if (!a) return fail(a.error());
    children.push_back(std::move(*a));
    return {};
  };
  if (auto st = add(strings.finish()); !st) return fail(st.error());
  if (auto st = add(bools.finish()); !st) return fail(st.error());
  if (auto st = add(arrow::make_array<std::int64_t>(arrow::int64(), {})); !st)
    return fail(st.error());
  if (auto st = add(ints.finish()); !st) return fail(st.error());
  for (std::size_t k = 4; k < 6; ++k) {
    auto b = arrow::make_builder(type->children()[k]->type());
    if (!b) return fail(b.error());
    if (auto st = add((*b)->finish()); !st) return fail(st.error());
  }
  auto values =
      arrow::make_union_array(type, std::move(codes), std::move(offsets), std::move(children));
  if (!values) return fail(values.error());
  auto ids = names.finish();
  if (!ids) return fail(ids.error());
  return arrow::RecordBatch::make(sql_info_schema(), {std::move(*ids), std::move(*values)});
}

// ---- queries over the engine's catalog ---------------------------------------

// Catalogs and schemas the engine keeps for itself ("system", "temp" and
// their schemas) are not shown.
constexpr std::string_view kCatalogsSql =
    "SELECT database_name AS catalog_name FROM duckdb_databases() "
    "WHERE NOT internal ORDER BY 1";

constexpr std::string_view kDbSchemasSql =
    "SELECT database_name AS catalog_name, schema_name AS db_schema_name "
    "FROM duckdb_schemas() s "
    "WHERE database_name IN (SELECT database_name FROM duckdb_databases() WHERE NOT internal) "
    "AND ($1::VARCHAR IS NULL OR database_name = $1::VARCHAR) "
    "AND ($2::VARCHAR IS NULL OR schema_name LIKE $2::VARCHAR ESCAPE '\\') "
    "ORDER BY 1, 2";

constexpr std::string_view kTablesSql =
    "SELECT * FROM ("
    "SELECT database_name AS catalog_name, schema_name AS db_schema_name, table_name, "
    "'TABLE' AS table_type FROM duckdb_tables() WHERE NOT internal "
    "UNION ALL "
    "SELECT database_name, schema_name, view_name, 'VIEW' FROM duckdb_views() WHERE NOT internal"
    ") t "
    "WHERE catalog_name IN (SELECT database_name FROM duckdb_databases() WHERE NOT internal) "
    "AND ($1::VARCHAR IS NULL OR catalog_name = $1::VARCHAR) "
    "AND ($2::VARCHAR IS NULL OR db_schema_name LIKE $2::VARCHAR ESCAPE '\\') "
    "AND ($3::VARCHAR IS NULL OR table_name LIKE $3::VARCHAR ESCAPE '\\') "
    "{} ORDER BY 1, 2, 3, 4";

constexpr std::string_view kTableTypesSql =
    "SELECT * FROM (VALUES ('TABLE'), ('VIEW')) t(table_type) ORDER BY 1";

// The engine's SQL types as XDBC describes them, ordered by data_type then
// type_name.
constexpr std::string_view kXdbcSql = R"sql(
SELECT * FROM (VALUES
  ('BIGINT', -5, 19, NULL, NULL, NULL::VARCHAR[], 1, false, 2, false, true, false, NULL, 0, 0, -5, NULL, 10, NULL),
  ('BLOB', -3, 2147483647, '''', '''::BLOB', NULL::VARCHAR[], 1, false, 0, NULL, false, NULL, NULL, NULL, NULL, -3, NULL, NULL, NULL),
  ('BOOLEAN', -7, 1, NULL, NULL, NULL::VARCHAR[], 1, false, 2, NULL, false, NULL, NULL, NULL, NULL, -7, NULL, NULL, NULL),
  ('TINYINT', -6, 3, NULL, NULL, NULL::VARCHAR[], 1, false, 2, false, true, false, NULL, 0, 0, -6, NULL, 10, NULL),
  ('DECIMAL', 3, 38, NULL, NULL, ['precision', 'scale'], 1, false, 2, false, true, false, NULL, 0, 38, 3, NULL, 10, NULL),
  ('INTEGER', 4, 10, NULL, NULL, NULL::VARCHAR[], 1, false, 2, false, true, false, NULL, 0, 0, 4, NULL, 10, NULL),
  ('SMALLINT', 5, 5, NULL, NULL, NULL::VARCHAR[], 1, false, 2, false, true, false, NULL, 0, 0, 5, NULL, 10, NULL),
  ('FLOAT', 6, 24, NULL, NULL, NULL::VARCHAR[], 1, false, 2, false, false, false, NULL, NULL, NULL, 6, NULL, 2, NULL),
  ('DOUBLE', 8, 53, NULL, NULL, NULL::VARCHAR[], 1, false, 2, false, false, false, NULL, NULL, NULL, 8, NULL, 2, NULL),
  ('INTERVAL', 10, NULL, '''', '''::INTERVAL', NULL::VARCHAR[], 1, false, 2, NULL, false, NULL, NULL, NULL, NULL, 10, NULL, NULL, NULL),
  ('VARCHAR', 12, 2147483647, '''', '''', NULL::VARCHAR[], 1, true, 3, NULL, false, NULL, NULL, NULL, NULL, 12, NULL, NULL, NULL),
  ('DATE', 91, 10, 'DATE ''', '''', NULL::VARCHAR[], 1, false, 2, NULL, false, NULL, NULL, NULL, NULL, 9, 1, NULL, NULL),
  ('TIME', 92, 15, 'TIME ''', '''', NULL::VARCHAR[], 1, false, 2, NULL, false, NULL, NULL, 0, 6, 9, 2, NULL, NULL),
  ('TIMESTAMP', 93, 26, 'TIMESTAMP ''', '''', NULL::VARCHAR[], 1, false, 2, NULL, false, NULL, NULL, 0, 6, 9, 3, NULL, NULL)
) t(type_name, data_type, column_size, literal_prefix, literal_suffix, create_params, nullable,
    case_sensitive, searchable, unsigned_attribute, fixed_prec_scale, auto_increment,
    local_type_name, minimum_scale, maximum_scale, sql_data_type, datetime_subcode,
    num_prec_radix, interval_precision)
)sql";

std::string xdbc_sql() {
  // Every column gets the exact type of the protocol's schema.
  return fmt::format(
      "SELECT type_name::VARCHAR, data_type::INTEGER, column_size::INTEGER, "
      "literal_prefix::VARCHAR, literal_suffix::VARCHAR, create_params::VARCHAR[], "
      "nullable::INTEGER, case_sensitive::BOOLEAN, searchable::INTEGER, "
      "unsigned_attribute::BOOLEAN, fixed_prec_scale::BOOLEAN, auto_increment::BOOLEAN, "
      "local_type_name::VARCHAR, minimum_scale::INTEGER, maximum_scale::INTEGER, "
      "sql_data_type::INTEGER, datetime_subcode::INTEGER, num_prec_radix::INTEGER, "
      "interval_precision::INTEGER FROM ({}) x "
      "WHERE $1::VARCHAR IS NULL OR data_type = $1::INTEGER ORDER BY data_type, type_name",
      kXdbcSql);
}

std::optional<std::string> opt(bool has, const std::string& value) {
  if (!has) return std::nullopt;
  return value;
}

using SourceResult = std::expected<std::unique_ptr<MessageSource>, grpc::Status>;

SourceResult query_source(std::shared_ptr<engine::Connection> conn, std::string_view sql,
                          const std::vector<std::optional<std::string>>& params,
                          arrow::SchemaPtr declared) {
  auto stream = conn->run_text_query(sql, params);
  if (!stream) return std::unexpected(to_status(stream.error()));
  return arrow_stream_source(std::move(conn), std::move(*stream), std::move(declared));
}

// GetTables with include_schema: the listing from the engine, with each
// table's schema (an encapsulated IPC schema message) added per batch. The
// schemas are looked up on the call's connection, and a new statement there
// ends a result still streaming on it: the listing is read whole first.
class TablesWithSchemaSource final : public MessageSource {
 public:
  TablesWithSchemaSource(std::shared_ptr<engine::Connection> conn,
                         std::vector<arrow::RecordBatch> listing)
      : conn_(std::move(conn)),
        listing_(std::move(listing)),
        schema_(tables_schema(true)),
        writer_(schema_) {}

  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    if (!sent_schema_) {
      sent_schema_ = true;
      out.push_back(writer_.schema_message());
      return true;
    }
    if (next_batch_ == listing_.size()) return false;
    const arrow::RecordBatch& b = listing_[next_batch_++];
    arrow::BinaryBuilder schemas(arrow::binary());
    for (std::int64_t r = 0; r < b.num_rows(); ++r) {
      auto table =
          conn_->table_schema(b.column(0).bytes(r), b.column(1).bytes(r), b.column(2).bytes(r));
      if (!table) return std::unexpected(to_status(table.error()));
      auto bytes = schema_bytes(**table);
      if (!bytes) return std::unexpected(to_status(bytes.error()));
      schemas.append(*bytes);
    }
    auto column = schemas.finish();
    if (!column) return std::unexpected(to_status(column.error()));
    std::vector<arrow::Array> columns = b.columns();
    columns.push_back(std::move(*column));
    auto full = arrow::RecordBatch::make(schema_, std::move(columns));
    if (!full) return std::unexpected(to_status(full.error()));
    if (auto st = writer_.append_batch(*full, kTargetMessageBytes, out); !st) {
      return std::unexpected(to_status(st.error()));
    }
    return true;
  }

  void cancel() override { conn_->interrupt(); }

 private:
  std::shared_ptr<engine::Connection> conn_;
  std::vector<arrow::RecordBatch> listing_;
  std::size_t next_batch_ = 0;
  arrow::SchemaPtr schema_;
  FlightDataWriter writer_;
  bool sent_schema_ = false;
};

SourceResult tables_source(const sql::CommandGetTables& c,
                           std::shared_ptr<engine::Connection> conn) {
  std::vector<std::optional<std::string>> params = {
      opt(c.has_catalog(), c.catalog()),
      opt(c.has_db_schema_filter_pattern(), c.db_schema_filter_pattern()),
      opt(c.has_table_name_filter_pattern(), c.table_name_filter_pattern())};
  std::string types_filter;
  if (c.table_types_size() > 0) {
    std::vector<std::string> slots;
    for (const auto& t : c.table_types()) {
      params.push_back(t);
      slots.push_back(fmt::format("${}::VARCHAR", params.size()));
    }
    types_filter = fmt::format("AND table_type IN ({})", fmt::join(slots, ", "));
  }
  std::string sql = fmt::format(fmt::runtime(kTablesSql), types_filter);
  if (!c.include_schema()) return query_source(std::move(conn), sql, params, tables_schema(false));
  auto stream = conn->run_text_query(sql, params);
  if (!stream) return std::unexpected(to_status(stream.error()));
  ArrowArrayStream raw = stream->release();
  auto importer = arrow::StreamImporter::open(&raw);
  if (!importer) return std::unexpected(to_status(importer.error()));
  std::vector<arrow::RecordBatch> listing;
  for (;;) {
    auto batch = importer->next();
    if (!batch) return std::unexpected(to_status(batch.error()));
    if (!*batch) break;
    listing.push_back(std::move(**batch));
  }
  return std::make_unique<TablesWithSchemaSource>(std::move(conn), std::move(listing));
}

}  // namespace

bool is_metadata_command(const Command& command) {
  return std::holds_alternative<sql::CommandGetSqlInfo>(command) ||
         std::holds_alternative<sql::CommandGetXdbcTypeInfo>(command) ||
         std::holds_alternative<sql::CommandGetCatalogs>(command) ||
         std::holds_alternative<sql::CommandGetDbSchemas>(command) ||
         std::holds_alternative<sql::CommandGetTables>(command) ||
         std::holds_alternative<sql::CommandGetTableTypes>(command) ||
         std::holds_alternative<sql::CommandGetPrimaryKeys>(command) ||
         std::holds_alternative<sql::CommandGetExportedKeys>(command) ||
         std::holds_alternative<sql::CommandGetImportedKeys>(command) ||
         std::holds_alternative<sql::CommandGetCrossReference>(command);
}

arrow::SchemaPtr metadata_schema(const Command& command) {
  if (std::holds_alternative<sql::CommandGetSqlInfo>(command)) return sql_info_schema();
  if (std::holds_alternative<sql::CommandGetXdbcTypeInfo>(command)) return xdbc_type_info_schema();
  if (std::holds_alternative<sql::CommandGetCatalogs>(command)) return catalogs_schema();
  if (std::holds_alternative<sql::CommandGetDbSchemas>(command)) return db_schemas_schema();
  if (const auto* t = std::get_if<sql::CommandGetTables>(&command)) {
    return tables_schema(t->include_schema());
  }
  if (std::holds_alternative<sql::CommandGetTableTypes>(command)) return table_types_schema();
  if (std::holds_alternative<sql::CommandGetPrimaryKeys>(command)) return primary_keys_schema();
  return foreign_keys_schema();
}

std::expected<std::unique_ptr<MessageSource>, grpc::Status> metadata_source(
    const Command& command, std::shared_ptr<engine::Connection> connection,
    const ServerIdentity& identity) {
  if (const auto* c = std::get_if<sql::CommandGetSqlInfo>(&command)) {
    auto batch = sql_info_batch(*c, identity);
    if (!batch) return std::unexpected(to_status(batch.error()));
    return batch_source(sql_info_schema(), std::move(*batch));
  }
  if (const auto* c = std::get_if<sql::CommandGetXdbcTypeInfo>(&command)) {
    std::optional<std::string> type;
    if (c->has_data_type()) type = std::to_string(c->data_type());
    return query_source(std::move(connection), xdbc_sql(), {type}, xdbc_type_info_schema());
  }
  if (std::holds_alternative<sql::CommandGetCatalogs>(command)) {
    return query_source(std::move(connection), kCatalogsSql, {}, catalogs_schema());
  }
  if (const auto* c = std::get_if<sql::CommandGetDbSchemas>(&command)) {
    return query_source(std::move(connection), kDbSchemasSql,
                        {opt(c->has_catalog(), c->catalog()),
                         opt(c->has_db_schema_filter_pattern(), c->db_schema_filter_pattern())},
                        db_schemas_schema());
  }
  if (const auto* c = std::get_if<sql::CommandGetTables>(&command)) {
    return tables_source(*c, std::move(connection));
  }
  if (std::holds_alternative<sql::CommandGetTableTypes>(command)) {
    return query_source(std::move(connection), kTableTypesSql, {}, table_types_schema());
  }
  // Keys and cross references: the schema with no rows (no key constraints
  // are published to clients).
  return batch_source(metadata_schema(command), std::nullopt);
}

}  // namespace tavro::flight
