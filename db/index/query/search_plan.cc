#include "db/index/query/search_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "base/quoting.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/query/vector_search_exec.h"
#include "db/index/source_scan.h"
#include "db/session/session.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::index {

// Rows a plan already holds: a search answered without the engine.
struct HeldRows {
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatch> batches;
};

class PlannedQuery {
 public:
  ~PlannedQuery() {
    relation.reset();
    if (conn)
      for (const auto& view : rows_views) conn->engine_connection().drop_rows_view(view);
  }
  std::shared_ptr<db::QueryConnection> conn;
  // Either the engine's relation, or rows already held.
  duckdb::shared_ptr<duckdb::Relation> relation;
  std::optional<HeldRows> held;
  // The views of in-memory hits the plan scans, dropped with the plan.
  std::vector<std::string> rows_views;
  // The plan this one was derived from, kept for the views it made.
  std::shared_ptr<const PlannedQuery> base;
};

namespace {

TavroError labelled(std::string_view label, const std::exception& e) {
  return engine_error_with_context(label, engine::from_duckdb_exception(e));
}

std::shared_ptr<const PlannedQuery> with_relation(std::shared_ptr<const PlannedQuery> from,
                                                  duckdb::shared_ptr<duckdb::Relation> relation) {
  auto out = std::make_shared<PlannedQuery>();
  out->conn = from->conn;
  out->relation = std::move(relation);
  out->base = std::move(from);
  return out;
}

std::shared_ptr<const PlannedQuery> with_held(const PlannedQuery& from, HeldRows held) {
  auto out = std::make_shared<PlannedQuery>();
  out->conn = from.conn;
  out->held = std::move(held);
  return out;
}

// The held rows with exactly these columns (by position), named `names`.
Result<HeldRows> project_held(const HeldRows& rows, const std::vector<int>& positions,
                              const std::vector<std::string>& names) {
  std::vector<arrow::FieldPtr> fields;
  for (std::size_t i = 0; i < positions.size(); ++i)
    fields.push_back(
        rows.schema->field(static_cast<std::size_t>(positions[i]))->with_name(names[i]));
  HeldRows out{arrow::schema(std::move(fields)), {}};
  for (const auto& batch : rows.batches) {
    std::vector<arrow::Array> columns;
    for (int at : positions) columns.push_back(batch.column(static_cast<std::size_t>(at)));
    auto made = arrow::RecordBatch::make(out.schema, std::move(columns), batch.num_rows());
    if (!made) return fail(std::move(made.error()));
    out.batches.push_back(std::move(*made));
  }
  return out;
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
  // The hits' row ids, in rank order.
  std::vector<std::string> keys;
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

  // The search runs now, on the plan's connection: its k hits are all the
  // plan needs of it, and they are what the hydration looks up.
  TableSearch search;
  search.choice = request.choice;
  search.store = request.store.get();
  search.conn = &engine_conn;
  search.table = *row;
  search.query = request.query;
  search.admitted = std::move(admitted);
  search.k = request.k;
  search.placement = request.placement.get();
  auto found = search_embedding_table(search);
  if (!found) return fail(std::move(found.error()));
  auto batch = vector_hits_batch(*found, row->source_id);
  if (!batch) return fail(std::move(batch.error()));
  auto planned = std::make_shared<PlannedQuery>();
  planned->conn = shared_conn;
  std::vector<std::string> keys;
  keys.reserve(found->size());
  for (auto& hit : *found) keys.push_back(std::move(hit.id));
  planned->held = HeldRows{batch->schema(), {std::move(*batch)}};
  return VectorHits{std::move(planned), std::move(*row), std::move(source), std::move(keys)};
}

// A view of in-memory rows on the plan's connection, dropped with the plan.
Result<duckdb::shared_ptr<duckdb::Relation>> rows_relation(PlannedQuery& planned,
                                                           arrow::SchemaPtr schema,
                                                           std::vector<arrow::RecordBatch> rows) {
  engine::Connection& engine_conn = planned.conn->engine_connection();
  std::string view = fmt::format("tavro_search_hits_{}", TenantId::random().to_string());
  std::erase_if(view, [](char ch) { return ch == '-'; });
  if (auto made = engine_conn.create_rows_view(view, std::move(schema), std::move(rows)); !made)
    return fail(std::move(made.error()));
  planned.rows_views.push_back(view);
  try {
    return engine::duckdb_of(engine_conn).View(view);
  } catch (const std::exception& e) {
    return fail(labelled("Search plan", e));
  }
}

// How a key column's values are found again from their text: the
// search's row ids are the key column's values as text, so a lookup by
// literals of the key's type admits exactly the rows the join by text
// keeps. A key of another type is no lookup: its rows are all read.
enum class KeyLookup { Text, Integer, None };

KeyLookup key_lookup(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::LargeUtf8: return KeyLookup::Text;
    case arrow::TypeId::Int8:
    case arrow::TypeId::Int16:
    case arrow::TypeId::Int32:
    case arrow::TypeId::Int64: return KeyLookup::Integer;
    default: return KeyLookup::None;
  }
}

// The same for the engine's type name a source was built with.
KeyLookup key_lookup(std::string_view engine_type) {
  if (engine_type == "VARCHAR") return KeyLookup::Text;
  if (engine_type == "TINYINT" || engine_type == "SMALLINT" || engine_type == "INTEGER" ||
      engine_type == "BIGINT")
    return KeyLookup::Integer;
  return KeyLookup::None;
}

// `key IN (<the hit keys as literals of the key's type>)`, in SQL text.
// None when the type is no lookup.
std::optional<std::string> key_filter_text(const std::string& key, KeyLookup lookup,
                                           const std::vector<std::string>& keys) {
  std::vector<std::string> literals;
  switch (lookup) {
    case KeyLookup::Text:
      for (const auto& k : keys) literals.push_back(quote_string_literal(k));
      break;
    case KeyLookup::Integer:
      for (const auto& k : keys) {
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), v);
        // "007" and "+7" are no integer's text.
        if (ec == std::errc() && end == k.data() + k.size() && std::to_string(v) == k)
          literals.push_back(k);
      }
      break;
    case KeyLookup::None: return std::nullopt;
  }
  if (literals.empty()) return std::string("false");
  return fmt::format("{} IN ({})", quote_ident(key), fmt::join(literals, ", "));
}

struct SourceColumnLookup {
  std::string name;
  KeyLookup lookup;
};

// The source table's columns: as the resolver gave them, else as the engine
// describes the table (one more bind of its scan).
Result<std::vector<SourceColumnLookup>> source_columns(engine::Connection& conn,
                                                       const SourceTable& source) {
  std::vector<SourceColumnLookup> out;
  if (!source.columns.empty()) {
    for (const auto& c : source.columns) out.push_back({c.name, key_lookup(c.type)});
    return out;
  }
  auto described = conn.describe("SELECT * FROM " + source_table_text(source));
  if (!described)
    return fail(
        TavroError::other(fmt::format("Schema introspection: {}", described.error().display())));
  for (const auto& field : described->result_schema->fields())
    out.push_back({field->name(), key_lookup(*field->type())});
  return out;
}

// While it lives, the statements of `conn` keep the footers of the Parquet
// files they open in the engine's cache (a lookup by key opens every file
// of the source again at each search) and use a kept one only while the
// file's version tag, our file systems' etag, is unchanged: a rewritten or
// replaced file is read anew. It is never left on, because the cache keeps
// every path it was given: only the source files lookups read are put
// there.
class FooterCache {
 public:
  explicit FooterCache(engine::Connection& conn) : conn_(conn) {
    engine::duckdb_of(conn_).context->config.set_variables[kSetting] = duckdb::Value::BOOLEAN(true);
  }
  ~FooterCache() { engine::duckdb_of(conn_).context->config.set_variables.erase(kSetting); }
  FooterCache(const FooterCache&) = delete;
  FooterCache& operator=(const FooterCache&) = delete;

 private:
  static constexpr const char* kSetting = "parquet_metadata_cache";
  engine::Connection& conn_;
};

// The held hits joined to the source rows of their keys, without a plan
// of the engine's: one query reads those rows (the key lookup pushed into
// the source's scan, whose row-group statistics skip the groups that hold
// no hit), and the join keeps the hits' rank order, a hit once per source
// row of its key and not at all without one. With `select` naming only
// columns the answer has, the source columns it leaves out are not read.
Result<HeldRows> hydrate_held(engine::Connection& conn, const catalog::ResultTableRow& row,
                              const SourceTable& source, const HeldRows& hits,
                              const std::vector<std::string>& keys,
                              const std::vector<std::string>& select) {
  const std::string& key = *row.key_column;
  const std::string table = source_table_text(source);
  auto columns = source_columns(conn, source);
  if (!columns) return fail(std::move(columns.error()));
  const auto selected = [&select](const std::string& name) {
    return std::find(select.begin(), select.end(), name) != select.end();
  };
  // A name the answer lacks fails the selection later, which lists every
  // column the answer has: those are then all read.
  bool narrow = !select.empty();
  for (const auto& name : select)
    if (hits.schema->index_of(name) < 0 &&
        std::none_of(columns->begin(), columns->end(),
                     [&name](const SourceColumnLookup& c) { return c.name == name; }))
      narrow = false;
  std::vector<std::string> items;
  std::optional<KeyLookup> key_type;
  for (const auto& column : *columns) {
    const std::string& name = column.name;
    if (name == key) key_type = column.lookup;
    if (hits.schema->index_of(name) >= 0) {
      if (name == key) continue;  // the key travels as _join_key
      return fail(TavroError::Schema{
          table, name, "a source column named unlike the search result's own columns",
          fmt::format("`{}`, which the search result already carries", name)});
    }
    if (narrow && !selected(name)) continue;
    items.push_back(quote_ident(name));
  }
  if (!key_type)
    return fail(TavroError::other(
        fmt::format("Hydration join: no column {} in {}", quote_ident(key), table)));
  std::string sql =
      fmt::format("SELECT {}{}CAST({} AS VARCHAR) AS _join_key FROM {}", fmt::join(items, ", "),
                  items.empty() ? "" : ", ", quote_ident(key), table);
  if (auto filter = key_filter_text(key, *key_type, keys)) sql += " WHERE " + *filter;
  FooterCache footers(conn);
  auto stream = conn.query_arrow(sql);
  if (!stream) return fail(engine_error_with_context("Hydration scan", std::move(stream.error())));
  ArrowArrayStream raw = stream->release();
  auto reader = arrow::StreamImporter::open(&raw);
  if (!reader) return fail(engine_error_with_context("Hydration scan", std::move(reader.error())));
  arrow::SchemaPtr found_schema = reader->schema();
  std::vector<arrow::RecordBatch> found;
  for (;;) {
    auto batch = reader->next();
    if (!batch) return fail(engine_error_with_context("Hydration scan", std::move(batch.error())));
    if (!*batch) break;
    found.push_back(std::move(**batch));
  }
  auto rows = arrow::concatenate_batches(found_schema, found);
  if (!rows) return fail(std::move(rows.error()));

  std::vector<arrow::FieldPtr> fields = hits.schema->fields();
  const int join_at = found_schema->index_of("_join_key");
  for (int i = 0; i < static_cast<int>(found_schema->num_fields()); ++i)
    if (i != join_at) fields.push_back(found_schema->field(static_cast<std::size_t>(i)));
  HeldRows out{arrow::schema(std::move(fields)), {}};

  std::unordered_map<std::string_view, std::vector<std::int64_t>> by_key;
  const arrow::Array join = rows->column(static_cast<std::size_t>(join_at));
  for (std::int64_t r = 0; r < rows->num_rows(); ++r)
    if (!join.is_null(r)) by_key[join.bytes(r)].push_back(r);
  std::vector<std::optional<std::int64_t>> hit_rows, source_rows;
  for (const auto& batch : hits.batches) {
    auto ids = string_column(batch, "_row_id", "search hits");
    if (!ids) return fail(std::move(ids.error()));
    for (std::int64_t h = 0; h < batch.num_rows(); ++h) {
      if (ids->is_null(h)) continue;
      auto match = by_key.find(ids->bytes(h));
      if (match == by_key.end()) continue;
      for (std::int64_t r : match->second) {
        hit_rows.emplace_back(h);
        source_rows.emplace_back(r);
      }
    }
    if (hit_rows.empty()) continue;
    auto hit_index = arrow::make_array<std::int64_t>(arrow::int64(), hit_rows);
    auto source_index = arrow::make_array<std::int64_t>(arrow::int64(), source_rows);
    if (!hit_index || !source_index)
      return fail(TavroError::other("Hydration join: the row indexes could not be built"));
    std::vector<arrow::Array> out_columns;
    for (std::size_t c = 0; c < batch.num_columns(); ++c) {
      auto taken = arrow::take(batch.column(c), *hit_index);
      if (!taken) return fail(std::move(taken.error()));
      out_columns.push_back(std::move(*taken));
    }
    for (int c = 0; c < static_cast<int>(rows->num_columns()); ++c) {
      if (c == join_at) continue;
      auto taken = arrow::take(rows->column(static_cast<std::size_t>(c)), *source_index);
      if (!taken) return fail(std::move(taken.error()));
      out_columns.push_back(std::move(*taken));
    }
    auto made = arrow::RecordBatch::make(out.schema, std::move(out_columns),
                                         static_cast<std::int64_t>(hit_rows.size()));
    if (!made) return fail(std::move(made.error()));
    out.batches.push_back(std::move(*made));
    hit_rows.clear();
    source_rows.clear();
  }
  return out;
}

// The held hits as a view the engine can join.
Result<duckdb::shared_ptr<duckdb::Relation>> held_relation(PlannedQuery& planned) {
  HeldRows held = std::move(*planned.held);
  planned.held.reset();
  return rows_relation(planned, std::move(held.schema), std::move(held.batches));
}

// A relation's rows, run now and held.
Result<HeldRows> held_rows(const duckdb::shared_ptr<duckdb::Relation>& relation) {
  engine::ArrowStream stream;
  try {
    auto run = engine::arrow_stream_of(relation->Execute(), 8192);
    if (!run) return fail(engine_error_with_context("Search execute", std::move(run.error())));
    stream = std::move(*run);
  } catch (const std::exception& e) {
    return fail(labelled("Search execute", e));
  }
  ArrowArrayStream raw = stream.release();
  auto reader = arrow::StreamImporter::open(&raw);
  if (!reader) return fail(engine_error_with_context("Search collect", std::move(reader.error())));
  HeldRows out{reader->schema(), {}};
  for (;;) {
    auto batch = reader->next();
    if (!batch) return fail(engine_error_with_context("Search collect", std::move(batch.error())));
    if (!*batch) break;
    out.batches.push_back(std::move(**batch));
  }
  return out;
}

// The held rows by one integer column, ascending (stable; nulls last).
Result<HeldRows> held_by_rank(HeldRows rows, const std::string& column) {
  if (rows.batches.empty()) return rows;
  auto all = arrow::concatenate_batches(rows.schema, rows.batches);
  if (!all) return fail(std::move(all.error()));
  const arrow::Array ranks = all->column_by_name(column);
  if (!ranks) return fail(TavroError::Schema{"search hits", column, "int64", "missing"});
  std::vector<std::int64_t> order(static_cast<std::size_t>(all->num_rows()));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    if (ranks.is_null(a) || ranks.is_null(b)) return !ranks.is_null(a) && ranks.is_null(b);
    return ranks.value<std::int64_t>(a) < ranks.value<std::int64_t>(b);
  });
  if (std::is_sorted(order.begin(), order.end())) return rows;
  std::vector<std::optional<std::int64_t>> index(order.begin(), order.end());
  auto at = arrow::make_array<std::int64_t>(arrow::int64(), index);
  if (!at) return fail(TavroError::other("search hits: the rank order could not be built"));
  std::vector<arrow::Array> columns;
  for (std::size_t c = 0; c < all->num_columns(); ++c) {
    auto taken = arrow::take(all->column(c), *at);
    if (!taken) return fail(std::move(taken.error()));
    columns.push_back(std::move(*taken));
  }
  auto made = arrow::RecordBatch::make(rows.schema, std::move(columns), all->num_rows());
  if (!made) return fail(std::move(made.error()));
  return HeldRows{rows.schema, {std::move(*made)}};
}

// Every value of the hits' text column, in order.
Result<std::vector<std::string>> key_texts(const arrow::SchemaPtr& schema,
                                           const std::vector<arrow::RecordBatch>& batches,
                                           const std::string& column) {
  std::vector<std::string> out;
  if (!schema || schema->index_of(column) < 0) return out;
  for (const auto& batch : batches) {
    auto ids = string_column(batch, column, "search hits");
    if (!ids) return fail(std::move(ids.error()));
    for (std::int64_t i = 0; i < ids->length(); ++i)
      if (!ids->is_null(i)) out.emplace_back(ids->bytes(i));
  }
  return out;
}

}  // namespace

Result<SearchPlan> plan_vector_search(const VectorSearchRequest& request) {
  auto hits = plan_vector_hits(request);
  if (!hits) return fail(std::move(hits.error()));
  auto& planned = hits->planned;
  // Without a source to join, the hits are the answer; with one, its rows
  // of the hits' keys are read and joined here. Nothing is planned.
  if (hits->row.key_column && hits->source) {
    auto hydrated = hydrate_held(planned->conn->engine_connection(), hits->row, *hits->source,
                                 *planned->held, hits->keys, request.select);
    if (!hydrated) return fail(std::move(hydrated.error()));
    planned->held = std::move(*hydrated);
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
  std::vector<std::string> keys = std::move(vector->keys);
  if (auto lexical_keys = key_texts(schema, hits, "_row_id"); !lexical_keys)
    return fail(std::move(lexical_keys.error()));
  else
    keys.insert(keys.end(), lexical_keys->begin(), lexical_keys->end());
  auto vector_leg = held_relation(*planned);
  if (!vector_leg) return fail(std::move(vector_leg.error()));
  auto lexical = rows_relation(*planned, std::move(schema), std::move(hits));
  if (!lexical) return fail(std::move(lexical.error()));
  try {
    // Each leg's columns under names of their own, so the outer join keeps
    // both; a row id either leg found is one row.
    auto v = (*vector_leg)->Project("_row_id AS _v_row_id, _source_id AS _v_source_id, similarity");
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
  try {
    planned->relation = planned->relation->Order(order);
  } catch (const std::exception& e) {
    return fail(labelled("Search plan", e));
  }
  if (vector->row.key_column && vector->source) {
    // The merged hits in their order, then the source rows of their keys
    // only, as a vector search reads them.
    auto merged = held_rows(planned->relation);
    if (!merged) return fail(std::move(merged.error()));
    auto hydrated = hydrate_held(planned->conn->engine_connection(), vector->row, *vector->source,
                                 *merged, keys, request.select);
    if (!hydrated) return fail(std::move(hydrated.error()));
    planned->relation.reset();
    planned->held = std::move(*hydrated);
  }
  return SearchPlan{{"vector", "bm25"}, request.session, std::move(planned), false};
}

Result<SearchPlan> plan_lexical_hits(std::shared_ptr<db::Session> session,
                                     std::optional<TenantId> tenant,
                                     const catalog::ResultTableRow& lexical_table,
                                     const std::optional<SourceTable>& source,
                                     arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> hits,
                                     const std::vector<std::string>& select) {
  if (!session) return fail(TavroError::other("lexical search needs a session"));
  auto conn = session->connect(tenant);
  if (!conn) return fail(std::move(conn.error()));
  auto planned = std::make_shared<PlannedQuery>();
  planned->conn = std::shared_ptr<db::QueryConnection>(std::move(*conn));
  engine::Connection& engine_conn = planned->conn->engine_connection();
  auto keys = key_texts(schema, hits, "_row_id");
  if (!keys) return fail(std::move(keys.error()));
  if (lexical_table.key_column && source) {
    // The hits in rank order, joined to the source rows of their keys
    // only, as a vector search's are.
    auto ranked = held_by_rank(HeldRows{std::move(schema), std::move(hits)}, "bm25_rank");
    if (!ranked) return fail(std::move(ranked.error()));
    auto hydrated = hydrate_held(engine_conn, lexical_table, *source, *ranked, *keys, select);
    if (!hydrated) return fail(std::move(hydrated.error()));
    planned->held = std::move(*hydrated);
    return SearchPlan{{"bm25"}, std::move(session), std::move(planned), false};
  }
  auto relation = rows_relation(*planned, std::move(schema), std::move(hits));
  if (!relation) return fail(std::move(relation.error()));
  planned->relation = std::move(*relation);
  return SearchPlan{{"bm25"}, std::move(session), std::move(planned), false};
}

Result<std::vector<std::string>> plan_columns(const SearchPlan& plan) {
  std::vector<std::string> out;
  if (plan.plan && plan.plan->held) {
    for (const auto& f : plan.plan->held->schema->fields()) out.push_back(f->name());
    return out;
  }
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
  if (plan.plan->held) {
    std::vector<int> positions;
    for (const auto& name : names) positions.push_back(plan.plan->held->schema->index_of(name));
    auto held = project_held(*plan.plan->held, positions, names);
    if (!held) return fail(std::move(held.error()));
    plan.plan = with_held(*plan.plan, std::move(*held));
    return plan;
  }
  try {
    plan.plan = with_relation(plan.plan, plan.plan->relation->Project(items, aliases));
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
  if (plan.plan->held) {
    std::vector<int> positions;
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(columns->size()); ++i)
      if ((*columns)[static_cast<std::size_t>(i)] != name) {
        positions.push_back(i);
        names.push_back((*columns)[static_cast<std::size_t>(i)]);
      }
    auto held = project_held(*plan.plan->held, positions, names);
    if (!held) return fail(std::move(held.error()));
    plan.plan = with_held(*plan.plan, std::move(*held));
    return plan;
  }
  try {
    plan.plan = with_relation(plan.plan, plan.plan->relation->Project(items, aliases));
  } catch (const std::exception& e) {
    return fail(TavroError::other(
        fmt::format("drop_column projection: {}", engine::from_duckdb_exception(e).display())));
  }
  return plan;
}

Result<std::vector<arrow::RecordBatch>> execute_search_plan(const SearchPlan& plan,
                                                            const ChannelLookup& lookup) {
  if (plan.plan && plan.plan->held) {
    std::vector<arrow::RecordBatch> held;
    for (const auto& batch : plan.plan->held->batches)
      if (batch.num_rows() > 0) held.push_back(batch);
    return merge_search_evidence(std::move(held), plan.channels, plan.inference_annotation, lookup);
  }
  if (!plan.plan || !plan.plan->relation)
    return fail(TavroError::other("Search execute: the plan is empty"));
  auto rows = held_rows(plan.plan->relation);
  if (!rows) return fail(std::move(rows.error()));
  return merge_search_evidence(std::move(rows->batches), plan.channels, plan.inference_annotation,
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
