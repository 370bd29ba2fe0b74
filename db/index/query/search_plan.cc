#include "db/index/query/search_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <duckdb/parser/expression/cast_expression.hpp>
#include <duckdb/parser/expression/columnref_expression.hpp>

#include "base/quoting.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/query/vector_search_exec.h"
#include "db/index/source_scan.h"
#include "db/session/session.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::index {

class PlannedQuery {
 public:
  ~PlannedQuery() {
    if (!rows_view.empty() && conn) conn->engine_connection().drop_rows_view(rows_view);
  }
  std::shared_ptr<db::QueryConnection> conn;
  std::shared_ptr<const VectorSearchExec> exec;
  duckdb::shared_ptr<duckdb::Relation> relation;
  // The view of in-memory hits the plan scans, dropped with the plan.
  std::string rows_view;
};

namespace {

using duckdb::make_uniq;
using duckdb::ParsedExpression;

TavroError labelled(std::string_view label, const std::exception& e) {
  return engine_error_with_context(label, engine::from_duckdb_exception(e));
}

std::shared_ptr<const PlannedQuery> with_relation(const PlannedQuery& from,
                                                  duckdb::shared_ptr<duckdb::Relation> relation) {
  auto out = std::make_shared<PlannedQuery>();
  out->conn = from.conn;
  out->exec = from.exec;
  out->relation = std::move(relation);
  return out;
}

// The hits joined to the source rows by key, ordered by the score.
Result<duckdb::shared_ptr<duckdb::Relation>> hydrate(engine::Connection& conn,
                                                     const catalog::ResultTableRow& row,
                                                     const SourceTable& source,
                                                     duckdb::shared_ptr<duckdb::Relation> hits,
                                                     const std::string& order) {
  const std::string& key = *row.key_column;
  duckdb::shared_ptr<duckdb::Relation> scan;
  try {
    scan = source_relation(engine::duckdb_of(conn), source);
  } catch (const std::exception& e) {
    return fail(TavroError::other(
        fmt::format("Schema introspection: {}", engine::from_duckdb_exception(e).display())));
  }
  duckdb::vector<duckdb::unique_ptr<ParsedExpression>> items;
  duckdb::vector<std::string> aliases;
  std::vector<std::string> hit_columns;
  for (const auto& column : hits->Columns()) hit_columns.push_back(column.Name());
  for (const auto& column : scan->Columns()) {
    const std::string& name = column.Name();
    const bool hit_name =
        std::find(hit_columns.begin(), hit_columns.end(), name) != hit_columns.end();
    if (hit_name) {
      if (name == key) continue;  // the key travels as _join_key
      return fail(
          TavroError::Schema{source_table_text(source), name,
                             "a source column named unlike the search result's own columns",
                             fmt::format("`{}`, which the search result already carries", name)});
    }
    items.push_back(make_uniq<duckdb::ColumnRefExpression>(name));
    aliases.push_back(name);
  }
  items.push_back(make_uniq<duckdb::CastExpression>(duckdb::LogicalType::VARCHAR,
                                                    make_uniq<duckdb::ColumnRefExpression>(key)));
  aliases.push_back("_join_key");
  duckdb::shared_ptr<duckdb::Relation> projected;
  try {
    projected = scan->Project(std::move(items), aliases);
  } catch (const std::exception& e) {
    return fail(TavroError::other(
        fmt::format("Hydration scan: {}", engine::from_duckdb_exception(e).display())));
  }
  duckdb::shared_ptr<duckdb::Relation> joined;
  try {
    joined = hits->Join(projected, "_row_id = _join_key", duckdb::JoinType::INNER);
  } catch (const std::exception& e) {
    return fail(TavroError::other(
        fmt::format("Hydration join: {}", engine::from_duckdb_exception(e).display())));
  }
  try {
    duckdb::vector<std::string> keep;
    for (const auto& column : joined->Columns())
      if (column.Name() != "_join_key") keep.push_back(quote_ident(column.Name()));
    return joined->Project(keep)->Order(order);
  } catch (const std::exception& e) {
    return fail(TavroError::other(
        fmt::format("drop_column projection: {}", engine::from_duckdb_exception(e).display())));
  }
}

// The ordering by one score column, nulls last.
std::string score_order(const std::string& score, bool descending) {
  return fmt::format("{} {} NULLS LAST", quote_ident(score), descending ? "DESC" : "ASC");
}

// The vector leg of a search before it is joined to the source: the hits
// relation on its own connection, with the table row and its source.
struct VectorHits {
  std::shared_ptr<PlannedQuery> planned;
  catalog::ResultTableRow row;
  std::optional<SourceTable> source;
};

}  // namespace

TavroError engine_error_with_context(std::string_view label, TavroError error) {
  if (error.kind() != TavroError::Kind::QueryEngine) return error;
  return TavroError::other(fmt::format("{}: {}", label, error.display()));
}

namespace {

Result<VectorHits> plan_vector_hits(const VectorSearchRequest& request) {
  if (!request.session || !request.store)
    return fail(TavroError::other("vector search needs a session and a store"));
  db::TenantScope scope(request.tenant);
  auto row = catalog::ResultRepo(request.store->catalog())
                 .find_embedding_table(request.source_id, request.table);
  if (!row) return fail(std::move(row.error()));
  auto conn = request.session->connect(request.tenant);
  if (!conn) return fail(std::move(conn.error()));
  std::shared_ptr<db::QueryConnection> shared_conn(std::move(*conn));
  engine::Connection& engine_conn = shared_conn->engine_connection();

  std::uint64_t width = 0;
  if (row->dimensions && *row->dimensions > 0) {
    width = static_cast<std::uint64_t>(*row->dimensions);
  } else {
    auto scanned = scan_vector_width(engine_conn, row->table_name);
    if (!scanned) return fail(std::move(scanned.error()));
    width = *scanned;
  }
  if (request.query.size() != width)
    return fail(TavroError::Schema{"query", "query", fmt::format("{} dimensions", width),
                                   fmt::format("{} dimensions", request.query.size())});

  std::optional<SourceTable> source;
  if (row->key_column && request.resolve_source) {
    auto s = request.resolve_source(*row);
    if (!s) return fail(std::move(s.error()));
    source = std::move(*s);
  }
  AdmittedSet admitted;
  if (request.filter) {
    if (!row->key_column)
      return fail(TavroError::Schema{
          row->table_name, "<key_column>",
          "a recorded key column, which a filter's rows are matched to the search's by", "none"});
    if (!source)
      return fail(TavroError::other(
          fmt::format("table '{}': a search filter needs the table's source", row->table_name)));
    auto keys = resolve_admitted_keys(*request.session, engine_conn, *row, *source, request.filter,
                                      request.store->ann().max_admitted_rows);
    if (!keys) return fail(std::move(keys.error()));
    admitted = std::move(*keys);
  }

  if (auto registered = register_vector_search_scan(request.session->engine()); !registered)
    return fail(std::move(registered.error()));
  auto exec = std::make_shared<const VectorSearchExec>(
      VectorSearchExec::Search{*row, request.choice, request.query, request.k, admitted,
                               request.store, request.session, request.tenant, request.placement});
  auto planned = std::make_shared<PlannedQuery>();
  planned->conn = shared_conn;
  planned->exec = exec;
  try {
    planned->relation =
        engine::duckdb_of(engine_conn)
            .TableFunction(kVectorSearchScan,
                           {duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(exec.get()))});
  } catch (const std::exception& e) {
    return fail(labelled("Search plan", e));
  }
  return VectorHits{std::move(planned), std::move(*row), std::move(source)};
}

// A view of in-memory rows on the plan's connection, dropped with the plan.
Result<duckdb::shared_ptr<duckdb::Relation>> rows_relation(PlannedQuery& planned,
                                                           arrow::SchemaPtr schema,
                                                           std::vector<arrow::RecordBatch> rows) {
  engine::Connection& engine_conn = planned.conn->engine_connection();
  planned.rows_view = fmt::format("tavro_lexical_hits_{}", TenantId::random().to_string());
  std::erase_if(planned.rows_view, [](char ch) { return ch == '-'; });
  if (auto made =
          engine_conn.create_rows_view(planned.rows_view, std::move(schema), std::move(rows));
      !made) {
    planned.rows_view.clear();
    return fail(std::move(made.error()));
  }
  try {
    return engine::duckdb_of(engine_conn).View(planned.rows_view);
  } catch (const std::exception& e) {
    return fail(labelled("Search plan", e));
  }
}

}  // namespace

Result<SearchPlan> plan_vector_search(const VectorSearchRequest& request) {
  auto hits = plan_vector_hits(request);
  if (!hits) return fail(std::move(hits.error()));
  auto& planned = hits->planned;
  if (hits->row.key_column && hits->source) {
    auto hydrated = hydrate(planned->conn->engine_connection(), hits->row, *hits->source,
                            planned->relation, score_order("similarity", /*descending=*/true));
    if (!hydrated) return fail(std::move(hydrated.error()));
    planned->relation = std::move(*hydrated);
  }
  return SearchPlan{{"vector"}, request.session, std::move(planned), false};
}

Result<SearchPlan> plan_hybrid_search(const VectorSearchRequest& request,
                                      const catalog::ResultTableRow& lexical_table,
                                      arrow::SchemaPtr schema,
                                      std::vector<arrow::RecordBatch> hits) {
  if (lexical_table.source_id != request.source_id)
    return fail(TavroError::other(
        fmt::format("hybrid search: lexical table '{}' is of source '{}', not '{}'",
                    lexical_table.table_name, lexical_table.source_id, request.source_id)));
  auto vector = plan_vector_hits(request);
  if (!vector) return fail(std::move(vector.error()));
  auto& planned = vector->planned;
  auto lexical = rows_relation(*planned, std::move(schema), std::move(hits));
  if (!lexical) return fail(std::move(lexical.error()));
  try {
    // Each leg's columns under names of their own, so the outer join keeps
    // both; a row id either leg found is one row.
    auto v =
        planned->relation->Project("_row_id AS _v_row_id, _source_id AS _v_source_id, similarity");
    auto l = (*lexical)->Project(
        "_row_id AS _l_row_id, _source_id AS _l_source_id, bm25_score, bm25_rank");
    planned->relation =
        v->Join(l, "_v_row_id = _l_row_id", duckdb::JoinType::OUTER)
            ->Project(
                "COALESCE(_v_row_id, _l_row_id) AS _row_id, "
                "COALESCE(_v_source_id, _l_source_id) AS _source_id, similarity, bm25_score, "
                "bm25_rank");
  } catch (const std::exception& e) {
    return fail(labelled("Search plan", e));
  }
  const std::string order =
      score_order("similarity", true) + ", " + score_order("bm25_rank", false);
  if (vector->row.key_column && vector->source) {
    auto hydrated = hydrate(planned->conn->engine_connection(), vector->row, *vector->source,
                            planned->relation, order);
    if (!hydrated) return fail(std::move(hydrated.error()));
    planned->relation = std::move(*hydrated);
  } else {
    try {
      planned->relation = planned->relation->Order(order);
    } catch (const std::exception& e) {
      return fail(labelled("Search plan", e));
    }
  }
  return SearchPlan{{"vector", "bm25"}, request.session, std::move(planned), false};
}

Result<SearchPlan> plan_lexical_hits(std::shared_ptr<db::Session> session,
                                     std::optional<TenantId> tenant,
                                     const catalog::ResultTableRow& lexical_table,
                                     const std::optional<SourceTable>& source,
                                     arrow::SchemaPtr schema,
                                     std::vector<arrow::RecordBatch> hits) {
  if (!session) return fail(TavroError::other("lexical search needs a session"));
  auto conn = session->connect(tenant);
  if (!conn) return fail(std::move(conn.error()));
  auto planned = std::make_shared<PlannedQuery>();
  planned->conn = std::shared_ptr<db::QueryConnection>(std::move(*conn));
  engine::Connection& engine_conn = planned->conn->engine_connection();
  auto relation = rows_relation(*planned, std::move(schema), std::move(hits));
  if (!relation) return fail(std::move(relation.error()));
  planned->relation = std::move(*relation);
  if (lexical_table.key_column && source) {
    auto hydrated = hydrate(engine_conn, lexical_table, *source, planned->relation,
                            score_order("bm25_rank", /*descending=*/false));
    if (!hydrated) return fail(std::move(hydrated.error()));
    planned->relation = std::move(*hydrated);
  }
  return SearchPlan{{"bm25"}, std::move(session), std::move(planned), false};
}

Result<std::vector<std::string>> plan_columns(const SearchPlan& plan) {
  std::vector<std::string> out;
  try {
    for (const auto& c : plan.plan->relation->Columns()) out.push_back(c.Name());
  } catch (const std::exception& e) {
    return fail(labelled("Search plan", e));
  }
  return out;
}

Result<SearchPlan> select_columns(SearchPlan plan, const std::vector<std::string>& names) {
  if (names.empty()) return plan;
  auto columns = plan_columns(plan);
  if (!columns) return fail(std::move(columns.error()));
  duckdb::vector<std::string> items;
  const duckdb::vector<std::string> aliases(names.begin(), names.end());
  for (const auto& name : names) {
    if (std::find(columns->begin(), columns->end(), name) == columns->end())
      return fail(TavroError::Schema{
          "search result", name,
          fmt::format("a column the search answers ({})", fmt::join(*columns, ", ")),
          "no column of that name"});
    items.push_back(quote_ident(name));
  }
  try {
    plan.plan = with_relation(*plan.plan, plan.plan->relation->Project(items, aliases));
  } catch (const std::exception& e) {
    return fail(TavroError::other(
        fmt::format("ProjectionExec: {}", engine::from_duckdb_exception(e).display())));
  }
  return plan;
}

Result<SearchPlan> drop_column(SearchPlan plan, const std::string& name) {
  auto columns = plan_columns(plan);
  if (!columns) return fail(std::move(columns.error()));
  duckdb::vector<std::string> items;
  duckdb::vector<std::string> aliases;
  for (const auto& c : *columns)
    if (c != name) {
      items.push_back(quote_ident(c));
      aliases.push_back(c);
    }
  if (items.size() == columns->size()) return plan;
  try {
    plan.plan = with_relation(*plan.plan, plan.plan->relation->Project(items, aliases));
  } catch (const std::exception& e) {
    return fail(TavroError::other(
        fmt::format("drop_column projection: {}", engine::from_duckdb_exception(e).display())));
  }
  return plan;
}

Result<std::vector<arrow::RecordBatch>> execute_search_plan(const SearchPlan& plan,
                                                            const ChannelLookup& lookup) {
  if (!plan.plan || !plan.plan->relation)
    return fail(TavroError::other("Search execute: the plan is empty"));
  engine::ArrowStream stream;
  try {
    auto run = engine::arrow_stream_of(plan.plan->relation->Execute(), 8192);
    if (!run) return fail(engine_error_with_context("Search execute", std::move(run.error())));
    stream = std::move(*run);
  } catch (const std::exception& e) {
    return fail(labelled("Search execute", e));
  }
  ArrowArrayStream raw = stream.release();
  auto reader = arrow::StreamImporter::open(&raw);
  if (!reader) return fail(engine_error_with_context("Search collect", std::move(reader.error())));
  std::vector<arrow::RecordBatch> batches;
  for (;;) {
    auto batch = reader->next();
    if (!batch) return fail(engine_error_with_context("Search collect", std::move(batch.error())));
    if (!*batch) break;
    batches.push_back(std::move(**batch));
  }
  return merge_search_evidence(std::move(batches), plan.channels, plan.inference_annotation,
                               lookup);
}

Result<arrow::Array> string_column(const arrow::RecordBatch& batch, const std::string& column,
                                   const std::string& table) {
  const arrow::Array found = batch.column_by_name(column);
  if (!found) return fail(TavroError::Schema{table, column, "Utf8", "missing"});
  if (found.type()->id() == arrow::TypeId::Utf8) return found;
  auto cast = arrow::cast(found, arrow::utf8());
  if (!cast)
    return fail(TavroError::Schema{
        table, column, "Utf8",
        fmt::format("{} ({})", found.type()->to_string(), cast.error().display())});
  return cast;
}

}  // namespace tavro::index
