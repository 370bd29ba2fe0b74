// The "mutable" catalog inside the query engine, the map behind it, and the
// parser's view of statements on mutable tables. One of the files of this
// folder that include DuckDB.

#include <fmt/format.h>

#include <duckdb/common/types/timestamp.hpp>
#include <duckdb/function/table_function.hpp>
#include <duckdb/main/extension/extension_loader.hpp>
#include <duckdb/parser/parser.hpp>
#include <duckdb/parser/statement/delete_statement.hpp>
#include <duckdb/parser/statement/explain_statement.hpp>
#include <duckdb/parser/statement/insert_statement.hpp>
#include <duckdb/parser/statement/update_statement.hpp>
#include <duckdb/parser/tableref/basetableref.hpp>

#include "base/quoting.h"
#include "db/session/engine_hooks.h"
#include "db/session/mutable_catalog.h"
#include "db/session/mutable_tables.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::db {

std::shared_ptr<const MutableTableSource> MutableTables::find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(std::string(name));
  return it == tables_.end() ? nullptr : it->second;
}

bool MutableTables::contains(std::string_view name) const {
  return find(name) != nullptr;
}

std::vector<std::string> MutableTables::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(tables_.size());
  for (const auto& [name, _] : tables_) out.push_back(name);
  return out;
}

bool visible_to(const MutableTableSource& table, const MutableScanTenancy& tenancy) {
  if (tenancy.unscoped) return true;
  auto owner = table.owner();
  return !owner || (tenancy.tenant && *owner == *tenancy.tenant);
}

std::vector<std::string> MutableTables::visible_names(const MutableScanTenancy& tenancy) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, table] : tables_) {
    if (visible_to(*table, tenancy)) out.push_back(name);
  }
  return out;
}

void MutableTables::put(std::shared_ptr<const MutableTableSource> source) {
  std::unique_lock lock(mu_);
  tables_[source->id()] = std::move(source);
}

std::shared_ptr<const MutableTableSource> MutableTables::remove(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = tables_.find(std::string(name));
  if (it == tables_.end()) return nullptr;
  auto out = std::move(it->second);
  tables_.erase(it);
  return out;
}

void MutableTables::set_store(std::shared_ptr<MutableStoreHandle> store) {
  std::unique_lock lock(mu_);
  store_ = std::move(store);
}

std::shared_ptr<MutableStoreHandle> MutableTables::store() const {
  std::shared_lock lock(mu_);
  return store_;
}

namespace {

using arrow::TypeId;
using duckdb::LogicalType;

constexpr const char* kScanFunction = "tavro_mutable_scan";

struct ScanInfo final : public duckdb::TableFunctionInfo {
  std::shared_ptr<MutableTables> tables;
};

struct ScanBind final : public duckdb::TableFunctionData {
  std::shared_ptr<const MutableTableSource> source;
  MutableScanTenancy tenancy;
};

struct ScanState final : public duckdb::GlobalTableFunctionState {
  arrow::RecordBatch batch;
  std::int64_t next = 0;
};

LogicalType engine_type(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean: return LogicalType::BOOLEAN;
    case TypeId::Int8: return LogicalType::TINYINT;
    case TypeId::Int16: return LogicalType::SMALLINT;
    case TypeId::Int32: return LogicalType::INTEGER;
    case TypeId::Int64: return LogicalType::BIGINT;
    case TypeId::UInt8: return LogicalType::UTINYINT;
    case TypeId::UInt16: return LogicalType::USMALLINT;
    case TypeId::UInt32: return LogicalType::UINTEGER;
    case TypeId::UInt64: return LogicalType::UBIGINT;
    case TypeId::Float16:
    case TypeId::Float32: return LogicalType::FLOAT;
    case TypeId::Float64: return LogicalType::DOUBLE;
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return LogicalType::VARCHAR;
    case TypeId::Timestamp:
      if (type.timezone()) return LogicalType::TIMESTAMP_TZ;
      switch (type.unit()) {
        case arrow::TimeUnit::Second: return LogicalType::TIMESTAMP_S;
        case arrow::TimeUnit::Millisecond: return LogicalType::TIMESTAMP_MS;
        case arrow::TimeUnit::Microsecond: return LogicalType::TIMESTAMP;
        case arrow::TimeUnit::Nanosecond: return LogicalType::TIMESTAMP_NS;
      }
      return LogicalType::TIMESTAMP;
    default: return LogicalType::BLOB;
  }
}

duckdb::Value engine_value(const arrow::Array& a, std::int64_t i) {
  const auto& type = *a.type();
  if (a.is_null(i)) return duckdb::Value(engine_type(type));
  switch (type.id()) {
    case TypeId::Boolean: return duckdb::Value::BOOLEAN(a.bool_value(i));
    case TypeId::Int8: return duckdb::Value::TINYINT(a.value<std::int8_t>(i));
    case TypeId::Int16: return duckdb::Value::SMALLINT(a.value<std::int16_t>(i));
    case TypeId::Int32: return duckdb::Value::INTEGER(a.value<std::int32_t>(i));
    case TypeId::Int64: return duckdb::Value::BIGINT(a.value<std::int64_t>(i));
    case TypeId::UInt8: return duckdb::Value::UTINYINT(a.value<std::uint8_t>(i));
    case TypeId::UInt16: return duckdb::Value::USMALLINT(a.value<std::uint16_t>(i));
    case TypeId::UInt32: return duckdb::Value::UINTEGER(a.value<std::uint32_t>(i));
    case TypeId::UInt64: return duckdb::Value::UBIGINT(a.value<std::uint64_t>(i));
    case TypeId::Float32: return duckdb::Value::FLOAT(a.value<float>(i));
    case TypeId::Float64: return duckdb::Value::DOUBLE(a.value<double>(i));
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return duckdb::Value(std::string(a.bytes(i)));
    case TypeId::Timestamp: {
      std::int64_t v = a.value<std::int64_t>(i);
      if (type.timezone()) {
        std::int64_t per = arrow::units_per_second(type.unit());
        std::int64_t micros = per >= 1000000 ? v / (per / 1000000) : v * (1000000 / per);
        return duckdb::Value::TIMESTAMPTZ(duckdb::timestamp_tz_t(micros));
      }
      switch (type.unit()) {
        case arrow::TimeUnit::Second:
          return duckdb::Value::TIMESTAMPSEC(duckdb::timestamp_sec_t(v));
        case arrow::TimeUnit::Millisecond:
          return duckdb::Value::TIMESTAMPMS(duckdb::timestamp_ms_t(v));
        case arrow::TimeUnit::Microsecond: return duckdb::Value::TIMESTAMP(duckdb::timestamp_t(v));
        case arrow::TimeUnit::Nanosecond:
          return duckdb::Value::TIMESTAMPNS(duckdb::timestamp_ns_t(v));
      }
      return duckdb::Value::TIMESTAMP(duckdb::timestamp_t(v));
    }
    default: {
      auto bytes = a.bytes(i);
      return duckdb::Value::BLOB(reinterpret_cast<duckdb::const_data_ptr_t>(bytes.data()),
                                 bytes.size());
    }
  }
}

// Binding fixes the tenancy: the statement runs for the tenant current when
// it is planned, as every other scan under the tenant rule does.
duckdb::unique_ptr<duckdb::FunctionData> scan_bind(duckdb::ClientContext& context,
                                                   duckdb::TableFunctionBindInput& input,
                                                   duckdb::vector<LogicalType>& types,
                                                   duckdb::vector<std::string>& names) {
  auto& info = input.info->Cast<ScanInfo>();
  std::string name = input.inputs.at(0).ToString();
  auto source = info.tables->find(name);
  auto tenancy = statement_tenancy(context);
  if (!source || !visible_to(*source, tenancy)) {
    engine::throw_tavro_error(TavroError::MutableTable{MutableTableError::NotFound{name}});
  }
  for (const auto& f : source->schema()->fields()) {
    names.push_back(f->name());
    types.push_back(engine_type(*f->type()));
  }
  auto bind = duckdb::make_uniq<ScanBind>();
  bind->source = std::move(source);
  bind->tenancy = tenancy;
  return bind;
}

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> scan_init(duckdb::ClientContext&,
                                                               duckdb::TableFunctionInitInput& in) {
  const auto& bind = in.bind_data->Cast<ScanBind>();
  auto batch = bind.source->scan(bind.tenancy);
  if (!batch) engine::throw_tavro_error(std::move(batch.error()));
  auto state = duckdb::make_uniq<ScanState>();
  state->batch = std::move(*batch);
  return state;
}

void scan_rows(duckdb::ClientContext&, duckdb::TableFunctionInput& in, duckdb::DataChunk& out) {
  auto& state = in.global_state->Cast<ScanState>();
  std::int64_t remaining = state.batch.num_rows() - state.next;
  auto n = static_cast<duckdb::idx_t>(
      std::min<std::int64_t>(remaining, static_cast<std::int64_t>(STANDARD_VECTOR_SIZE)));
  for (duckdb::idx_t c = 0; c < out.ColumnCount(); ++c) {
    const auto& column = state.batch.column(c);
    for (duckdb::idx_t r = 0; r < n; ++r) {
      out.SetValue(c, r, engine_value(column, state.next + static_cast<std::int64_t>(r)));
    }
  }
  out.SetCardinality(n);
  state.next += static_cast<std::int64_t>(n);
}

std::string target_of(const duckdb::TableRef& ref) {
  if (ref.type != duckdb::TableReferenceType::BASE_TABLE) return "";
  const auto& b = ref.Cast<duckdb::BaseTableRef>();
  std::string out;
  for (const auto* part : {&b.catalog_name, &b.schema_name}) {
    if (!part->empty()) out += quote_ident(*part) + ".";
  }
  return out + quote_ident(b.table_name);
}

void name_parts(const duckdb::TableRef& ref, MutableStatementParts& parts) {
  parts.target = target_of(ref);
  if (ref.type != duckdb::TableReferenceType::BASE_TABLE) return;
  const auto& b = ref.Cast<duckdb::BaseTableRef>();
  parts.catalog_name = b.catalog_name;
  parts.schema_name = b.schema_name;
  parts.table = b.table_name;
}

TavroError refused(std::string_view what) {
  return TavroError::QueryEngine{std::make_shared<EngineError>(
      "Not implemented Error", fmt::format("{} is not supported on mutable tables", what))};
}

// The first keyword of the statement proper (after EXPLAIN and ANALYZE),
// and where it starts.
std::pair<std::string, std::size_t> leading_keyword(const std::string& sql) {
  for (const auto& token : duckdb::Parser::Tokenize(sql)) {
    std::size_t end = token.start;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    std::string word = sql.substr(token.start, end - token.start);
    for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (word != "EXPLAIN" && word != "ANALYZE") return {word, token.start};
  }
  return {"", 0};
}

}  // namespace

Status install_mutable_catalog(engine::Engine& engine, engine::Connection& conn,
                               std::shared_ptr<MutableTables> tables) {
  return guarded([&] {
    auto info = duckdb::make_shared_ptr<ScanInfo>();
    info->tables = std::move(tables);
    duckdb::TableFunction scan(kScanFunction, {LogicalType::VARCHAR}, scan_rows, scan_bind,
                               scan_init);
    scan.function_info = std::move(info);
    duckdb::ExtensionLoader loader(engine::instance_of(engine), "tavro");
    loader.RegisterFunction(std::move(scan));
    auto& db = engine::duckdb_of(conn);
    for (const char* sql : {"ATTACH ':memory:' AS mutable", "CREATE SCHEMA mutable.public"}) {
      auto result = db.Query(sql);
      if (result->HasError()) result->ThrowError();
    }
  });
}

std::string replace_into_as_insert(std::string_view sql) {
  std::string text(sql);
  try {
    auto [keyword, at] = leading_keyword(text);
    if (keyword == "REPLACE") text.replace(at, 7, "INSERT OR REPLACE");
  } catch (const std::exception&) {
    // A text the tokenizer cannot read is left for the parser to refuse.
  }
  return text;
}

std::string_view mutable_scan_function_name() {
  return kScanFunction;
}

Status expose_mutable_table(engine::Connection& conn, std::string_view name) {
  return guarded([&] {
    auto sql = fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {}({})",
                           quoted_table_reference(kMutableCatalogName, name), kScanFunction,
                           quote_string_literal(name));
    auto result = engine::duckdb_of(conn).Query(sql);
    if (result->HasError()) result->ThrowError();
  });
}

Status hide_mutable_table(engine::Connection& conn, std::string_view name) {
  return guarded([&] {
    auto sql =
        fmt::format("DROP VIEW IF EXISTS {}", quoted_table_reference(kMutableCatalogName, name));
    auto result = engine::duckdb_of(conn).Query(sql);
    if (result->HasError()) result->ThrowError();
  });
}

Result<MutableStatementParts> parse_mutable_statement(std::string_view sql) {
  try {
    std::string text = replace_into_as_insert(sql);
    auto keyword = leading_keyword(text).first;
    duckdb::Parser parser;
    parser.ParseQuery(text);
    if (parser.statements.size() != 1) return fail(refused("more than one statement"));
    MutableStatementParts parts;
    duckdb::SQLStatement* statement = parser.statements[0].get();
    if (statement->type == duckdb::StatementType::EXPLAIN_STATEMENT) {
      parts.explain = true;
      statement = statement->Cast<duckdb::ExplainStatement>().stmt.get();
    }
    switch (statement->type) {
      case duckdb::StatementType::INSERT_STATEMENT: {
        auto& s = statement->Cast<duckdb::InsertStatement>();
        if (!s.returning_list.empty()) return fail(refused("RETURNING"));
        if (s.default_values || !s.select_statement) return fail(refused("DEFAULT VALUES"));
        if (s.column_order == duckdb::InsertColumnOrder::INSERT_BY_NAME)
          return fail(refused("INSERT BY NAME"));
        parts.kind = MutableStatementParts::Kind::Insert;
        if (s.on_conflict_info) {
          if (s.on_conflict_info->action_type != duckdb::OnConflictAction::REPLACE ||
              !s.on_conflict_info->indexed_columns.empty() || s.on_conflict_info->set_info ||
              s.on_conflict_info->condition) {
            return fail(refused("ON CONFLICT"));
          }
          parts.kind = MutableStatementParts::Kind::Replace;
        }
        if (s.table_ref) {
          name_parts(*s.table_ref, parts);
        } else {
          std::string out;
          for (const auto* part : {&s.catalog, &s.schema}) {
            if (!part->empty()) out += quote_ident(*part) + ".";
          }
          parts.target = out + quote_ident(s.table);
          parts.catalog_name = s.catalog;
          parts.schema_name = s.schema;
          parts.table = s.table;
        }
        parts.source_query = s.select_statement->ToString();
        for (const auto& c : s.columns) parts.insert_columns.push_back(c);
        break;
      }
      case duckdb::StatementType::UPDATE_STATEMENT: {
        auto& s = statement->Cast<duckdb::UpdateStatement>();
        if (!s.returning_list.empty()) return fail(refused("RETURNING"));
        if (s.from_table) return fail(refused("UPDATE ... FROM"));
        if (!s.cte_map.map.empty()) return fail(refused("WITH ... UPDATE"));
        parts.kind = MutableStatementParts::Kind::Update;
        name_parts(*s.table, parts);
        for (std::size_t i = 0; i < s.set_info->columns.size(); ++i) {
          parts.assignments.emplace_back(s.set_info->columns[i],
                                         s.set_info->expressions[i]->ToString());
        }
        if (s.set_info->condition) parts.condition = s.set_info->condition->ToString();
        break;
      }
      case duckdb::StatementType::DELETE_STATEMENT: {
        auto& s = statement->Cast<duckdb::DeleteStatement>();
        if (!s.returning_list.empty()) return fail(refused("RETURNING"));
        if (!s.using_clauses.empty()) return fail(refused("DELETE ... USING"));
        if (!s.cte_map.map.empty()) return fail(refused("WITH ... DELETE"));
        parts.kind = keyword == "TRUNCATE" ? MutableStatementParts::Kind::Truncate
                                           : MutableStatementParts::Kind::Delete;
        name_parts(*s.table, parts);
        if (s.condition) parts.condition = s.condition->ToString();
        break;
      }
      default: return fail(refused("this statement"));
    }
    if (parts.table.empty()) return fail(refused("a target that is not a table"));
    return parts;
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

}  // namespace tavro::db
