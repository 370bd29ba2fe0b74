#include "db/mutable/mutable_source.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/quoting.h"
#include "db/catalog/repo/mutable_rows.h"
#include "db/catalog/repo/stored_schema_json.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

using catalog::BResult;
using catalog::CatalogArgs;
using catalog::CatalogConn;
using catalog::CatalogNullKind;
using catalog::CatalogValue;

BackendError execution(std::string text) {
  return BackendError::Execution{std::move(text)};
}

CatalogValue tenant_value(const std::optional<TenantId>& tenant) {
  return tenant ? CatalogValue::text(tenant->to_string())
                : CatalogValue::null(CatalogNullKind::Text);
}

// The kind name and content of a value that should have been an integer.
std::string value_text(const arrow::Array& column, std::int64_t row) {
  if (column.is_null(row)) return "Null";
  std::string_view kind;
  switch (column.type()->id()) {
    case arrow::TypeId::Boolean: kind = "Bool"; break;
    case arrow::TypeId::Float32: kind = "Float32"; break;
    case arrow::TypeId::Float64: kind = "Float64"; break;
    case arrow::TypeId::Binary:
    case arrow::TypeId::LargeBinary: kind = "Bytes"; break;
    default: kind = "Text"; break;
  }
  if (kind == "Text") return fmt::format("Text(\"{}\")", column.value_to_string(row));
  return fmt::format("{}({})", kind, column.value_to_string(row));
}

BResult<std::int64_t> order_value(const arrow::Array& column, std::int64_t row,
                                  std::string_view order_column) {
  if (!column.is_null(row)) {
    switch (column.type()->id()) {
      case arrow::TypeId::Int16: return std::int64_t{column.value<std::int16_t>(row)};
      case arrow::TypeId::Int32: return std::int64_t{column.value<std::int32_t>(row)};
      case arrow::TypeId::Int64: return column.value<std::int64_t>(row);
      default: break;
    }
  }
  return std::unexpected(
      execution(fmt::format("tail replay: order column '{}' decoded as non-integer value {}",
                            order_column, value_text(column, row))));
}

// "SELECT MAX(o) AS m FROM t": none on an empty table.
BResult<std::optional<std::int64_t>> high_mark(CatalogConn& conn, std::string_view order_column,
                                               std::string_view table) {
  auto set = conn.query(
      fmt::format("SELECT MAX({}) AS m FROM {}", quote_ident(order_column), quote_ident(table)));
  if (!set) return std::unexpected(std::move(set.error()));
  if (set->rows.empty()) return std::optional<std::int64_t>{};
  return catalog::CatalogRow(*set, 0).get_opt_i64("m");
}

BResult<arrow::RecordBatch> batch_of(const MutableTableDefinition& definition,
                                     std::vector<arrow::Array> columns, std::int64_t rows) {
  auto batch = arrow::RecordBatch::make(definition.schema, std::move(columns), rows);
  if (!batch) return std::unexpected(execution(batch.error().display()));
  return std::move(*batch);
}

}  // namespace

bool ReplayPermits::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || free_ > 0; });
  if (closed_) return false;
  --free_;
  return true;
}

void ReplayPermits::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

void ReplayPermits::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::uint32_t replay_permit_count(std::uint32_t pool_size) {
  return pool_size > 3 ? pool_size - 2 : 1;
}

std::shared_ptr<MutableTableSource> MutableTableSource::make(
    catalog::Catalog catalog, std::shared_ptr<const MutableTableDialect> dialect,
    std::uint32_t pool_size) {
  std::uint32_t p = catalog.dialect() == catalog::SqlDialect::Postgres ? pool_size : 8;
  return std::make_shared<MutableTableSource>(std::move(catalog), std::move(dialect),
                                              replay_permit_count(p));
}

BResult<void> create_mutable_table_steps(CatalogConn& conn, const MutableTableDialect& dialect,
                                         const MutableTableDefinition& d) {
  auto schema_json = catalog::encode_table_schema_json(*d.schema);
  if (!schema_json) return std::unexpected(execution(schema_json.error()));
  CatalogArgs args;
  args.push(CatalogValue::text(d.id));
  args.push(CatalogValue::text(*schema_json));
  args.push(CatalogValue::text(nlohmann::json(d.primary_key).dump()));
  args.push(tenant_value(d.tenant));
  args.push(CatalogValue::text(d.user_metadata));
  args.push(
      CatalogValue::text(conn.dialect() == catalog::SqlDialect::Postgres ? "postgres" : "sqlite"));
  args.push(CatalogValue::opt_text(d.order_column));
  auto row = conn.execute(
      "INSERT INTO mutable_tables (id, schema_json, primary_key, tenant_id, user_metadata, "
      "backend_kind, order_column) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      args);
  if (!row) return std::unexpected(std::move(row.error()));
  for (const auto& index : d.indexes) {
    CatalogArgs ia;
    ia.push(CatalogValue::text(d.id));
    ia.push(CatalogValue::text(index.name));
    ia.push(CatalogValue::text(nlohmann::json(index.columns).dump()));
    ia.push(CatalogValue::integer(index.unique ? 1 : 0));
    auto r = conn.execute(
        "INSERT INTO mutable_table_indexes (table_id, index_name, columns, is_unique) "
        "VALUES ($1, $2, $3, $4)",
        ia);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  std::vector<std::string> ddl = {dialect.create_table(d.id, *d.schema),
                                  dialect.create_key_index(d.id, d.primary_key)};
  for (const auto& index : d.indexes) ddl.push_back(dialect.create_index(d.id, index));
  for (const auto& sql : ddl) {
    auto r = conn.execute(sql);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

BResult<bool> drop_mutable_table_steps(CatalogConn& conn, const MutableTableDialect& dialect,
                                       std::string_view id, const std::optional<TenantId>& tenant) {
  CatalogArgs args;
  args.push(CatalogValue::text(std::string(id)));
  args.push(tenant_value(tenant));
  auto indexes = conn.execute(
      "DELETE FROM mutable_table_indexes WHERE table_id = $1 AND EXISTS ( SELECT 1 FROM "
      "mutable_tables WHERE id = $1 AND (tenant_id = $2 OR (tenant_id IS NULL AND $2 IS NULL)))",
      args);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  auto rows = conn.execute(
      "DELETE FROM mutable_tables WHERE id = $1 AND (tenant_id = $2 OR (tenant_id IS NULL AND $2 "
      "IS NULL))",
      args);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (*rows == 0) return false;
  auto dropped = conn.execute(dialect.drop_table(id));
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return true;
}

MutableResult<MutableDefinitionPtr> resolve_mutable_table_on(
    CatalogConn& conn, std::string_view name, const std::optional<TenantId>& tenant) {
  auto row = catalog::MutableRepo::get_table(conn, name, tenant);
  if (!row) return std::unexpected(MutableTableError::Backend{row.error().display()});
  if (!*row) return std::unexpected(MutableTableError::NotFound{std::string(name)});
  auto indexes = catalog::MutableRepo::load_index_rows(conn, name);
  if (!indexes) return std::unexpected(MutableTableError::Backend{indexes.error().display()});
  catalog::MutableTableRow full{std::string(name), (*row)->schema_json,   (*row)->primary_key,
                                (*row)->tenant_id, (*row)->user_metadata, (*row)->order_column};
  auto definition = decode_mutable_definition(full, *indexes);
  if (!definition) {
    if (const auto* m = definition.error().as<TavroError::MutableTable>()) {
      return std::unexpected(m->error);
    }
    return std::unexpected(MutableTableError::Schema{definition.error().display()});
  }
  return std::move(*definition);
}

MutableResult<MutableDefinitionPtr> resolve_mutable_table(const catalog::Catalog& catalog,
                                                          std::string_view name,
                                                          const std::optional<TenantId>& tenant) {
  std::optional<MutableTableError> failure;
  auto found = catalog.transaction(true, catalog::CatalogIsolation::ReadCommitted,
                                   [&](CatalogConn& conn) -> BResult<MutableDefinitionPtr> {
                                     auto d = resolve_mutable_table_on(conn, name, tenant);
                                     if (!d) {
                                       failure = d.error();
                                       return std::unexpected(execution(d.error().display()));
                                     }
                                     return std::move(*d);
                                   });
  if (failure) return std::unexpected(std::move(*failure));
  if (!found) return std::unexpected(MutableTableError::Backend{found.error().display()});
  return std::move(*found);
}

MutableResult<std::uint64_t> append_to_mutable_table(const MutableTableSource& source,
                                                     CatalogConn& conn, std::string_view name,
                                                     const arrow::RecordBatch& batch) {
  // The definition is read on the caller's own connection: a second
  // transaction inside a transaction step would wait on the pool.
  auto definition = resolve_mutable_table_on(conn, name, conn.tenant());
  if (!definition) return std::unexpected(std::move(definition.error()));
  const auto& d = **definition;
  if (!batch.schema()->equals(*d.schema, true)) {
    return std::unexpected(MutableTableError::Schema{
        fmt::format("batch schema mismatch for {}: expected {} columns, got {}", name,
                    d.schema->num_fields(), batch.schema()->num_fields())});
  }
  if (batch.num_rows() == 0) return std::uint64_t{0};
  auto written = insert_batch(conn, source.dialect(), d.id, batch);
  if (!written) return std::unexpected(MutableTableError::Backend{written.error().display()});
  return *written;
}

BResult<ReplayPage> read_replay_page(CatalogConn& conn, const MutableTableDialect& dialect,
                                     const MutableTableDefinition& definition,
                                     std::string_view order_column, std::int64_t cursor,
                                     std::uint64_t page_rows,
                                     const std::optional<TenantId>& tenant) {
  auto h = high_mark(conn, order_column, definition.id);
  if (!h) return std::unexpected(std::move(h.error()));
  if (!*h || cursor >= **h) return ReplayPage{{}, cursor, true};
  const std::int64_t high = **h;
  const int order_index = definition.schema->index_of(order_column);
  if (order_index < 0) {
    return std::unexpected(execution(
        fmt::format("tail replay: order column '{}' missing from column list", order_column)));
  }
  std::string order_list = quote_ident(order_column) + " ASC";
  for (const auto& k : definition.primary_key)
    if (k != order_column) order_list += ", " + quote_ident(k) + " ASC";
  // The tenant is an argument, never text of the statement.
  auto tenant_filter = [&](std::size_t position) {
    return tenant ? fmt::format("(\"tenant_id\" = ${} OR \"tenant_id\" IS NULL)", position)
                  : std::string("\"tenant_id\" IS NULL");
  };
  const std::string o = quote_ident(order_column);
  CatalogArgs args;
  args.push(CatalogValue::integer(cursor));
  args.push(CatalogValue::integer(high));
  if (tenant) args.push(tenant_value(tenant));
  auto page =
      read_mutable_rows(conn, dialect, definition, {},
                        fmt::format("{} > $1 AND {} <= $2 AND {}", o, o, tenant_filter(3)), args,
                        fmt::format(" ORDER BY {} LIMIT {}", order_list, page_rows + 1));
  if (!page) return std::unexpected(std::move(page.error()));
  const std::int64_t r = page->empty() ? 0 : (*page)[0].length();
  const auto n = static_cast<std::int64_t>(page_rows);
  if (r == 0) return ReplayPage{{}, high, true};
  auto all = batch_of(definition, std::move(*page), r);
  if (!all) return std::unexpected(std::move(all.error()));
  if (r <= n) return ReplayPage{{std::move(*all)}, high, true};
  const arrow::Array& order = all->column(static_cast<std::size_t>(order_index));
  auto v = order_value(order, n - 1, order_column);
  if (!v) return std::unexpected(std::move(v.error()));
  auto w = order_value(order, n, order_column);
  if (!w) return std::unexpected(std::move(w.error()));
  if (*w != *v) return ReplayPage{{all->slice(0, n)}, *v, false};
  // A run of equal order values crosses the page's end: the page ends
  // before the run and then carries the whole run.
  std::int64_t keep = n;
  while (keep > 0) {
    auto x = order_value(order, keep - 1, order_column);
    if (!x) return std::unexpected(std::move(x.error()));
    if (*x != *v) break;
    --keep;
  }
  ReplayPage out{{}, *v, false};
  if (keep > 0) out.batches.push_back(all->slice(0, keep));
  CatalogArgs group_args;
  group_args.push(CatalogValue::integer(*v));
  if (tenant) group_args.push(tenant_value(tenant));
  auto group = read_mutable_rows(
      conn, dialect, definition, {}, fmt::format("{} = $1 AND {}", o, tenant_filter(2)), group_args,
      fmt::format(" ORDER BY {} LIMIT {}", order_list, kMaxReplayGroupRows + 1));
  if (!group) return std::unexpected(std::move(group.error()));
  const std::int64_t g = group->empty() ? 0 : (*group)[0].length();
  if (static_cast<std::uint64_t>(g) > kMaxReplayGroupRows) {
    return std::unexpected(execution(fmt::format(
        "tail replay: order value {} of '{}' holds more than {} rows; a replay page cannot "
        "carry it",
        *v, order_column, kMaxReplayGroupRows)));
  }
  auto group_batch = batch_of(definition, std::move(*group), g);
  if (!group_batch) return std::unexpected(std::move(group_batch.error()));
  out.batches.push_back(std::move(*group_batch));
  return out;
}

BResult<ReplayPage> scan_mutable_for_replay(std::string_view order_column, std::int64_t cursor,
                                            std::uint64_t page_rows,
                                            const MutableTableSource& source,
                                            const MutableTableDefinition& definition,
                                            const std::optional<TenantId>& tenant) {
  auto& permits = source.replay_permits();
  if (!permits.acquire()) {
    log::warn("tavro_db::source::mutable",
              "trigger tail: replay semaphore closed unexpectedly; cursor left unchanged");
    return ReplayPage{{}, cursor, true};
  }
  auto page = source.catalog().transaction(
      true, catalog::CatalogIsolation::RepeatableRead, [&](CatalogConn& conn) {
        return read_replay_page(conn, source.dialect(), definition, order_column, cursor,
                                std::max<std::uint64_t>(page_rows, 1), tenant);
      });
  permits.release();
  return page;
}

}  // namespace tavro::store
