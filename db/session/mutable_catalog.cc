// The "mutable" catalog inside the query engine and the map behind it. One
// of the files of this folder that include DuckDB.

#include <fmt/format.h>

#include <duckdb/common/types/timestamp.hpp>
#include <duckdb/function/table_function.hpp>
#include <duckdb/main/extension/extension_loader.hpp>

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

}  // namespace tavro::db
