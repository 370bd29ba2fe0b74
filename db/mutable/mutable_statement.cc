#include "db/mutable/mutable_statement.h"
#include "base/engine_bridge.h"

#include <fmt/format.h>

#include "base/quoting.h"
#include "db/mutable/mutable_table.h"
#include "db/session/mutable_tables.h"
#include "db/store/statement/explain_rows.h"

namespace tavro::store {
namespace {

using Kind = MutableStatementParts::Kind;

TavroError refused(std::string_view what) {
  return TavroError::QueryEngine{own_engine_error(
      "Not implemented Error", fmt::format("{} is not supported on mutable tables", what))};
}

// "mutable.t" or "mutable.public.t": the catalog holds its tables in one
// schema, so any other schema names no table of it.
bool names_mutable_catalog(const MutableStatementParts& parts) {
  if (parts.catalog_name.empty()) return parts.schema_name == db::kMutableCatalogName;
  return parts.catalog_name == db::kMutableCatalogName &&
         (parts.schema_name.empty() || parts.schema_name == "public");
}

// The tenant a write is for: the task's scope, else the connection's own.
std::optional<TenantId> writing_tenant(db::QueryConnection& conn) {
  auto task = db::TaskTenancy::current();
  if (task.scope) return *task.scope;
  return conn.binding().get();
}

Result<std::vector<arrow::RecordBatch>> run_query(engine::Connection& conn,
                                                  const std::string& sql) {
  auto stream = conn.query_arrow(sql);
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream raw = stream->release();
  auto contents = arrow::import_stream(&raw);
  if (!contents) return fail(std::move(contents.error()));
  return std::move(contents->batches);
}

// The query's columns [offset, offset + n) as a batch of the declared schema:
// the engine's types (an integer literal is INTEGER, say) cast to the
// declared ones.
Result<arrow::RecordBatch> declared_columns(const arrow::RecordBatch& batch,
                                            const arrow::SchemaPtr& schema, std::size_t offset,
                                            const std::vector<int>& positions) {
  std::vector<arrow::Array> columns;
  for (std::size_t i = 0; i < schema->num_fields(); ++i) {
    const auto& field = schema->field(i);
    int at = positions.empty() ? static_cast<int>(offset + i) : positions[i];
    arrow::Array column;
    if (at < 0) {
      auto nulls = arrow::make_null_array(field->type(), batch.num_rows());
      if (!nulls) return fail(nulls.error());
      column = std::move(*nulls);
    } else {
      const auto& source = batch.column(static_cast<std::size_t>(at));
      if (source.type()->equals(*field->type())) {
        column = source;
      } else {
        auto cast = arrow::cast(source, field->type());
        if (!cast) return fail(cast.error());
        column = std::move(*cast);
      }
    }
    columns.push_back(std::move(column));
  }
  return arrow::RecordBatch::make(schema, std::move(columns), batch.num_rows());
}

Result<arrow::RecordBatch> one_batch(const std::vector<arrow::RecordBatch>& batches,
                                     const arrow::SchemaPtr& fallback) {
  if (batches.empty()) return arrow::concatenate_batches(fallback, {});
  return arrow::concatenate_batches(batches.front().schema(), batches);
}

std::string column_list(const arrow::Schema& schema) {
  std::string out;
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    if (i) out += ", ";
    out += quote_ident(schema.field(i)->name());
  }
  return out;
}

Result<MutableStatementOutcome> run_insert(engine::Connection& conn,
                                           const MutableTableProvider& table,
                                           const MutableStatementParts& parts,
                                           const std::optional<TenantId>& tenant) {
  const auto& schema = table.schema();
  std::vector<int> positions;
  if (!parts.insert_columns.empty()) {
    positions.assign(schema->num_fields(), -1);
    for (std::size_t k = 0; k < parts.insert_columns.size(); ++k) {
      int i = schema->index_of(parts.insert_columns[k]);
      if (i < 0)
        return fail(TavroError::MutableTable{MutableTableError::Schema{fmt::format(
            "column '{}' is not a column of {}", parts.insert_columns[k], table.id())}});
      positions[static_cast<std::size_t>(i)] = static_cast<int>(k);
    }
  }
  auto batches = run_query(conn, parts.source_query);
  if (!batches) return fail(std::move(batches.error()));
  std::size_t width =
      parts.insert_columns.empty() ? schema->num_fields() : parts.insert_columns.size();
  std::vector<arrow::RecordBatch> rows;
  for (const auto& b : *batches) {
    if (b.num_columns() != width)
      return fail(TavroError::MutableTable{MutableTableError::Schema{
          fmt::format("the INSERT gives {} value(s) for {} column(s) of {}", b.num_columns(), width,
                      table.id())}});
    auto declared = declared_columns(b, schema, 0, positions);
    if (!declared) return fail(std::move(declared.error()));
    rows.push_back(std::move(*declared));
  }
  auto n = table.write(rows, parts.kind == Kind::Replace, tenant);
  if (!n) return fail(std::move(n.error()));
  return MutableStatementOutcome{*n, {}};
}

Result<MutableStatementOutcome> run_rewrite(engine::Connection& conn,
                                            const MutableTableProvider& table,
                                            const MutableStatementParts& parts,
                                            const std::optional<TenantId>& tenant) {
  const auto& schema = table.schema();
  // One query reads each selected row as it stands and, for an UPDATE,
  // computes its new values beside it.
  std::string select = column_list(*schema);
  if (parts.kind == Kind::Update) {
    std::vector<std::optional<std::string>> set(schema->num_fields());
    for (const auto& [column, expression] : parts.assignments) {
      int i = schema->index_of(column);
      if (i < 0)
        return fail(TavroError::MutableTable{MutableTableError::Schema{
            fmt::format("column '{}' is not a column of {}", column, table.id())}});
      set[static_cast<std::size_t>(i)] = expression;
    }
    for (std::size_t i = 0; i < schema->num_fields(); ++i) {
      select += ", ";
      select += set[i] ? fmt::format("({})", *set[i]) : quote_ident(schema->field(i)->name());
    }
  }
  // The table's full name: a two-part one would be read by the engine as
  // a schema of the default catalog.
  std::string sql = fmt::format("SELECT {} FROM {}", select,
                                quoted_table_reference(db::kMutableCatalogName, parts.table));
  if (parts.condition) sql += fmt::format(" WHERE {}", *parts.condition);
  auto batches = run_query(conn, sql);
  if (!batches) return fail(std::move(batches.error()));
  auto all = one_batch(*batches, schema);
  if (!all) return fail(std::move(all.error()));
  arrow::RecordBatch selected, replaced;
  if (all->num_rows() == 0) return MutableStatementOutcome{0, {}};
  auto read = declared_columns(*all, schema, 0, {});
  if (!read) return fail(std::move(read.error()));
  std::optional<arrow::RecordBatch> written;
  if (parts.kind == Kind::Update) {
    auto w = declared_columns(*all, schema, schema->num_fields(), {});
    if (!w) return fail(std::move(w.error()));
    written = std::move(*w);
  }
  auto n = table.rewrite(*read, written, tenant);
  if (!n) return fail(std::move(n.error()));
  return MutableStatementOutcome{*n, {}};
}

std::vector<std::string> explain_lines(const MutableStatementParts& parts,
                                       const MutableTableProvider& table) {
  switch (parts.kind) {
    case Kind::Insert:
    case Kind::Replace:
      return {fmt::format("MutableTableSink(table={}){}", table.id(),
                          parts.kind == Kind::Replace ? " replace by key" : ""),
              fmt::format("  {}", parts.source_query)};
    case Kind::Update:
    case Kind::Delete:
      return {fmt::format(
          "RowRewrite: {} {}",
          to_string(parts.kind == Kind::Update ? RewriteKind::Update : RewriteKind::Delete),
          parts.target)};
    case Kind::Truncate: return {fmt::format("MutableTruncate: {}", parts.target)};
  }
  return {};
}

}  // namespace

Result<MutableStatementParts> mutable_parts_of(const engine::ParsedText& text) {
  using engine::StatementKind;
  if (text.shapes().size() != 1) return fail(refused("more than one statement"));
  const auto& shape = text.shapes().front();
  MutableStatementParts parts;
  parts.explain = shape.explain;
  switch (shape.kind) {
    case StatementKind::Insert:
      if (shape.returning) return fail(refused("RETURNING"));
      if (shape.default_values || shape.no_rows_query) return fail(refused("DEFAULT VALUES"));
      if (shape.insert_by_name) return fail(refused("INSERT BY NAME"));
      if (shape.conflict_other) return fail(refused("ON CONFLICT"));
      parts.kind = shape.conflict_replace ? Kind::Replace : Kind::Insert;
      parts.source_query = shape.rows_query;
      parts.insert_columns = shape.columns;
      break;
    case StatementKind::Update:
      if (shape.returning) return fail(refused("RETURNING"));
      if (shape.reads_other_tables) return fail(refused("UPDATE ... FROM"));
      if (shape.with_clause) return fail(refused("WITH ... UPDATE"));
      parts.kind = Kind::Update;
      parts.assignments = shape.assignments;
      break;
    case StatementKind::Delete:
      if (shape.returning) return fail(refused("RETURNING"));
      if (shape.reads_other_tables) return fail(refused("DELETE ... USING"));
      if (shape.with_clause) return fail(refused("WITH ... DELETE"));
      parts.kind = text.leading_keyword() == "TRUNCATE" ? Kind::Truncate : Kind::Delete;
      break;
    default: return fail(refused("this statement"));
  }
  if (shape.kind != StatementKind::Insert && !shape.condition.empty())
    parts.condition = shape.condition;
  const auto& target = shape.target;
  parts.catalog_name = target.catalog;
  parts.schema_name = target.schema;
  parts.table = target.name;
  if (!target.name.empty()) {
    for (const auto* part : {&target.catalog, &target.schema}) {
      if (!part->empty()) parts.target += quote_ident(*part) + ".";
    }
    parts.target += quote_ident(target.name);
  }
  if (parts.table.empty()) return fail(refused("a target that is not a table"));
  return parts;
}

bool targets_mutable_table(const engine::ParsedText& text) {
  auto parts = mutable_parts_of(text);
  return parts && names_mutable_catalog(*parts);
}

engine::RoadOutcome mutable_road_outcome(const MutableStatementOutcome& outcome) {
  engine::RoadOutcome out;
  out.changed = static_cast<std::int64_t>(outcome.count);
  if (outcome.explain.empty()) return out;
  std::vector<std::optional<std::string>> types, lines;
  for (const auto& line : outcome.explain) {
    types.emplace_back(types.empty() ? "logical_plan" : "");
    lines.emplace_back(line);
  }
  set_explain_rows(out, types, lines);
  return out;
}

Result<engine::StatementDescription> describe_mutable_statement(const engine::ParsedText& text) {
  auto parts = mutable_parts_of(text);
  if (!parts) return fail(std::move(parts.error()));
  engine::StatementDescription out;
  out.parameter_schema = arrow::schema({});
  if (parts->explain) {
    out.result_schema = explain_schema();
  } else {
    out.result_schema = arrow::schema({});
    out.returns_rows = false;
  }
  return out;
}

Result<MutableStatementOutcome> run_mutable_statement(db::Session& session,
                                                      db::QueryConnection& conn,
                                                      std::string_view sql) {
  return run_mutable_statement(*session.mutable_tables(), conn.engine_connection(),
                               writing_tenant(conn), sql);
}

Result<MutableStatementOutcome> run_mutable_statement(const db::MutableTables& tables,
                                                      engine::Connection& conn,
                                                      const std::optional<TenantId>& tenant,
                                                      std::string_view sql) {
  auto text = engine::parse_text(sql);
  if (!text) return fail(std::move(text.error()));
  return run_mutable_statement(tables, conn, tenant, *text);
}

Result<MutableStatementOutcome> run_mutable_statement(const db::MutableTables& tables,
                                                      engine::Connection& conn,
                                                      const std::optional<TenantId>& tenant,
                                                      const engine::ParsedText& text) {
  auto parts = mutable_parts_of(text);
  if (!parts) return fail(std::move(parts.error()));
  if (is_reserved_table_name(parts->table))
    return fail(TavroError::MutableTable{MutableTableError::SystemTable{parts->table}});
  auto table = std::dynamic_pointer_cast<const MutableTableProvider>(tables.find(parts->table));
  // A table is written by its owner, or by anyone when it is shared; another
  // tenant's table is not there for the writer at all.
  if (!names_mutable_catalog(*parts) || !table ||
      !db::visible_to(*table, db::MutableScanTenancy{db::is_unscoped(), tenant}))
    return fail(TavroError::MutableTable{MutableTableError::NotFound{parts->table}});
  if (parts->explain) return MutableStatementOutcome{0, explain_lines(*parts, *table)};
  switch (parts->kind) {
    case Kind::Insert:
    case Kind::Replace: return run_insert(conn, *table, *parts, tenant);
    case Kind::Update:
    case Kind::Delete: return run_rewrite(conn, *table, *parts, tenant);
    case Kind::Truncate: {
      auto n = table->truncate(tenant);
      if (!n) return fail(std::move(n.error()));
      return MutableStatementOutcome{*n, {}};
    }
  }
  return MutableStatementOutcome{};
}

}  // namespace tavro::store
