#include "ai/pipeline/context/assembly.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <unordered_set>

#include "ai/pipeline/context/assembly_steps.h"
#include "ai/pipeline/context/context_rows.h"
#include "ai/pipeline/context/split_filter.h"
#include "base/overloaded.h"
#include "base/quoting.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/ann_candidates.h"
#include "db/source/source_registry.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::pipeline::context {
namespace {

constexpr std::string_view kSplitExpected = "a split predicate over columns the source has";

// `expr IN ('a', 'b')`, or false for no keys (an empty IN list does not
// parse).
std::string in_list(std::string_view expr, const std::vector<std::string>& keys) {
  if (keys.empty()) return "false";
  std::string out = fmt::format("{} IN (", expr);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += quote_string_literal(keys[i]);
  }
  out += ')';
  return out;
}

std::string key_text(const std::string& key_column) {
  return fmt::format("CAST({} AS VARCHAR)", quote_ident(key_column));
}

// The source's table and its key column, for the scans of one phase.
struct SourceScan {
  std::string table;
  std::string key_column;
};

Result<SourceScan> source_scan(const ContextEnv& env, const ContextSetRequest& request,
                               std::string_view phase) {
  auto row = catalog::ResultRepo(env.store->catalog())
                 .find_embedding_table(request.source_id, request.embedding_table);
  if (!row) return fail(std::move(row.error()));
  if (!row->key_column)
    return fail(TavroError::other(fmt::format("{}: source '{}' embedding table has no key column",
                                              phase, request.source_id)));
  auto table = source::first_source_table(*env.db_session, request.source_id);
  if (!table) return fail(std::move(table.error()));
  if (auto st = check_key_column(env, request.source_id, *row->key_column); !st)
    return fail(std::move(st.error()));
  return SourceScan{std::move(*table), std::move(*row->key_column)};
}

Result<std::vector<std::string>> pool_candidates(const ContextEnv& env, db::QueryConnection& conn,
                                                 const ContextSetRequest& request,
                                                 const catalog::ResultTableRow& embedding,
                                                 const AssemblyShortcuts& shortcuts) {
  const auto ann = [&](std::uint64_t k) {
    return index::pool_ann_candidates(*env.store, conn.engine_connection(), env.placement.get(),
                                      embedding, request.query, k, request.exclude_self);
  };
  const auto gather = [&](const graph::EdgeGather& g) -> Result<std::vector<std::string>> {
    auto anchor = graph::edge_gather_anchor(request.exclude_key);
    if (!anchor) return fail(std::move(anchor.error()));
    const std::string start(*anchor);
    graph::Adjacency loaded;
    const graph::Adjacency* adjacency = shortcuts.adjacency;
    if (!adjacency) {
      auto rows = env.edges_of(g);
      if (!rows) return fail(std::move(rows.error()));
      loaded = graph::build_adjacency(*rows, g);
      adjacency = &loaded;
    }
    return graph::walk_neighbourhood(*adjacency, start, graph::effective_hops(g), g.fanout, false,
                                     graph::anchor_seed(start))
        .keys;
  };
  return std::visit(
      overloaded{
          [&](const ContextCandidateSource::Ann& a) { return ann(a.k); },
          [&](const ContextCandidateSource::Edges& e) { return gather(e.gather); },
          [&](const ContextCandidateSource::Hybrid& h) -> Result<std::vector<std::string>> {
            auto near = ann(h.ann_k);
            if (!near) return fail(std::move(near.error()));
            auto walked = gather(h.gather);
            if (!walked) return fail(std::move(walked.error()));
            // The set is not extended while appending: a key the walk
            // yields twice stays twice.
            const std::unordered_set<std::string> hits(near->begin(), near->end());
            for (std::string& key : *walked)
              if (!hits.contains(key)) near->push_back(std::move(key));
            return near;
          },
      },
      request.candidate_source.value);
}

Result<std::optional<std::vector<float>>> aggregate_keys(db::QueryConnection& conn,
                                                         const ContextSetRequest& request,
                                                         const catalog::ResultTableRow& embedding,
                                                         const std::vector<std::string>& keys) {
  const std::string sql = fmt::format("SELECT {}(vector) FROM tavro.{} WHERE {}",
                                      aggregate_function(request.aggregator),
                                      quote_ident(embedding.table_name), in_list("_row_id", keys));
  auto batches =
      graph::collect_query(conn, sql, "Context pool: aggregate: ", "Context pool: collect: ");
  if (!batches) return fail(std::move(batches.error()));
  return read_context_vector(*batches, embedding.table_name);
}

}  // namespace

Result<std::unique_ptr<db::QueryConnection>> connect_current(const ContextEnv& env) {
  return env.db_session->connect(db::current_tenant(env.db_session->binding()));
}

Result<std::unordered_set<std::string>> split_key_set(const ContextEnv& env,
                                                      db::QueryConnection& conn,
                                                      const ContextSetRequest& request,
                                                      const std::vector<std::string>* candidates) {
  auto scan = source_scan(env, request, "Context split");
  if (!scan) return fail(std::move(scan.error()));
  const auto refuse = [&](std::string got) {
    return TavroError::Schema{fmt::format("{}.{}", request.source_id, scan->table), *request.split,
                              std::string(kSplitExpected), std::move(got)};
  };
  auto filter = checked_split_expression(*request.split);
  if (!filter) return fail(refuse(std::move(filter.error())));
  std::string sql =
      fmt::format("SELECT {} AS _context_key FROM {} WHERE ({})", key_text(scan->key_column),
                  quoted_table_reference(request.source_id, scan->table), *filter);
  if (candidates) sql += " AND " + in_list(key_text(scan->key_column), *candidates);
  auto stream = conn.query_arrow(sql);
  if (!stream) return fail(refuse(stream.error().display()));
  ArrowArrayStream s = stream->release();
  auto contents = arrow::import_stream(&s);
  if (!contents)
    return fail(
        TavroError::other(fmt::format("Context split: collect: {}", contents.error().display())));
  return collect_key_set(contents->batches, kContextKey);
}

Result<std::vector<arrow::RecordBatch>> hydrate_rows(const ContextEnv& env,
                                                     db::QueryConnection& conn,
                                                     const ContextSetRequest& request,
                                                     const std::vector<std::string>& keys) {
  auto scan = source_scan(env, request, "Context hydrate");
  if (!scan) return fail(std::move(scan.error()));
  std::string projection;
  for (const std::string& c : request.value_columns) projection += quote_ident(c) + ", ";
  const std::string sql = fmt::format("SELECT {}{} AS _context_key FROM {} WHERE {}", projection,
                                      key_text(scan->key_column),
                                      quoted_table_reference(request.source_id, scan->table),
                                      in_list(key_text(scan->key_column), keys));
  auto batches =
      graph::collect_query(conn, sql, "Context hydrate: scan: ", "Context hydrate: collect: ");
  if (!batches) return fail(std::move(batches.error()));
  return order_rows_by_keys(*batches, keys);
}

Result<AssembledContext> assemble_with(const ContextEnv& env, db::QueryConnection& conn,
                                       const ContextSetRequest& request,
                                       const catalog::ResultTableRow& embedding,
                                       const AssemblyShortcuts& shortcuts) {
  auto pooled = pool_candidates(env, conn, request, embedding, shortcuts);
  if (!pooled) return fail(std::move(pooled.error()));
  std::vector<std::string> keys = std::move(*pooled);
  if (request.exclude_self && request.exclude_key) std::erase(keys, *request.exclude_key);
  if (request.split) {
    std::unordered_set<std::string> scanned;
    const std::unordered_set<std::string>* admitted = shortcuts.split_keys;
    if (!admitted) {
      auto set = split_key_set(env, conn, request, &keys);
      if (!set) return fail(std::move(set.error()));
      scanned = std::move(*set);
      admitted = &scanned;
    }
    std::erase_if(keys, [&](const std::string& k) { return !admitted->contains(k); });
  }
  if (const auto* ann = std::get_if<ContextCandidateSource::Ann>(&request.candidate_source.value))
    if (keys.size() >= ann->k) keys.resize(static_cast<std::size_t>(ann->k));
  AssembledContext out;
  if (shortcuts.aggregate && !keys.empty()) {
    auto vector = aggregate_keys(conn, request, embedding, keys);
    if (!vector) return fail(std::move(vector.error()));
    out.vector = std::move(*vector);
  }
  if (shortcuts.hydrate && !request.value_columns.empty()) {
    auto rows = hydrate_rows(env, conn, request, keys);
    if (!rows) return fail(std::move(rows.error()));
    out.rows = std::move(*rows);
  }
  out.key_count = keys.size();
  out.keys = std::move(keys);
  out.source = std::string(request.candidate_source.label());
  return out;
}

Result<AssembledContext> assemble_context_set(const ContextEnv& env,
                                              const ContextSetRequest& request,
                                              const store::CurrentTable& embedding) {
  auto conn = connect_current(env);
  if (!conn) return fail(std::move(conn.error()));
  return assemble_with(env, **conn, request, embedding.row, AssemblyShortcuts{});
}

Status check_key_column(const ContextEnv& env, std::string_view source_id,
                        std::string_view column) {
  auto table = source::first_source_table(*env.db_session, source_id);
  if (!table)
    return fail(TavroError::other(
        fmt::format("Key column check: resolving source '{}' to confirm key_column '{}': {}",
                    source_id, column, table.error().display())));
  auto conn = connect_current(env);
  if (!conn) return fail(std::move(conn.error()));
  auto stream = (*conn)->query_arrow(
      fmt::format("SELECT * FROM {} LIMIT 0", quoted_table_reference(source_id, *table)));
  if (!stream)
    return fail(TavroError::other(
        fmt::format("Key column check: schema introspection: {}", stream.error().display())));
  ArrowArrayStream s = stream->release();
  auto contents = arrow::import_stream(&s);
  if (!contents)
    return fail(TavroError::other(
        fmt::format("Key column check: schema introspection: {}", contents.error().display())));
  std::vector<std::string> names;
  for (const arrow::FieldPtr& f : contents->schema->fields()) {
    if (f->name() == column) return {};
    names.push_back(f->name());
  }
  return fail(
      TavroError::Schema{fmt::format("{}.{}", source_id, *table), std::string(column),
                         fmt::format("a key column the source has: {}", fmt::join(names, ", ")),
                         fmt::format("source '{}' has no column '{}'", source_id, column)});
}

Result<std::optional<std::vector<float>>> read_context_vector(
    const std::vector<arrow::RecordBatch>& batches, std::string_view table) {
  for (const arrow::RecordBatch& b : batches) {
    if (b.num_rows() == 0) continue;
    const arrow::Array& column = b.column(0);
    const auto refuse = [&](const arrow::DataType& type) {
      return TavroError::Schema{std::string(table), "context_vector", "FixedSizeList<Float32>",
                                type.to_string()};
    };
    if (column.type()->id() != arrow::TypeId::FixedSizeList) return fail(refuse(*column.type()));
    if (column.is_null(0)) return std::optional<std::vector<float>>{};
    const arrow::Array items = column.child(0);
    if (items.type()->id() != arrow::TypeId::Float32) return fail(refuse(*items.type()));
    const auto [begin, end] = column.list_range(0);
    const float* values = items.values<float>();
    return std::optional<std::vector<float>>{std::vector<float>(values + begin, values + end)};
  }
  return std::optional<std::vector<float>>{};
}

Result<std::uint64_t> model_config_u64(const nlohmann::json& config, std::string_view model_id,
                                       std::string_view key) {
  const auto missing = [&] {
    return TavroError::Model{std::string(model_id), fmt::format("config missing '{}'", key)};
  };
  if (!config.is_object()) return fail(missing());
  auto found = config.find(std::string(key));
  if (found == config.end()) return fail(missing());
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto v = found->get<std::int64_t>();
    if (v < 0) return fail(missing());
    return static_cast<std::uint64_t>(v);
  }
  if (found->is_number_float()) {
    const double v = found->get<double>();
    if (v >= 0 && v < 18446744073709551616.0 && std::floor(v) == v)
      return static_cast<std::uint64_t>(v);
  }
  return fail(missing());
}

}  // namespace tavro::pipeline::context
