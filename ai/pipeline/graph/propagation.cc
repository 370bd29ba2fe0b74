#include "ai/pipeline/graph/propagation.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "ai/pipeline/graph/graph_tables.h"
#include "base/overloaded.h"
#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/index/table_search.h"
#include "db/source/source_registry.h"
#include "db/storage/storage_error.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/write/vector_error.h"
#include "db/tenancy/tenant_scope.h"
#include "numerics/vector_check.h"
#include "platform/telemetry/log.h"

namespace tavro::pipeline::graph {
namespace {

using PD = store::ProducingDescriptor;

std::string fresh_suffix() {
  std::string out;
  for (char c : new_uuid_v4_text())
    if (c != '-') out += c;
  return out;
}

std::string instant_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return store::rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

// ---- Working tables ---------------------------------------------------------

// A working table: begun building under this writer's lease, never
// promoted, aborted once the run is done with it.
class WorkingTable {
 public:
  explicit WorkingTable(std::unique_ptr<store::BuildingTable> table) : table_(std::move(table)) {}
  WorkingTable(const WorkingTable&) = delete;
  WorkingTable& operator=(const WorkingTable&) = delete;
  ~WorkingTable() { reclaim(); }

  void reclaim() {
    if (!table_) return;
    if (auto aborted = table_->abort(); !aborted)
      log::warn("tavro_ai::graph",
                "graph propagation: a working table's bytes were not all reclaimed; left for "
                "reconcile",
                {{"table", table_->table_name()}, {"error", aborted.error().display()}});
    table_.reset();
  }
  // The sink failed the table and cleaned up after itself.
  void forget() { (void)table_.release(); }
  store::BuildingTable& table() { return *table_; }

 private:
  std::unique_ptr<store::BuildingTable> table_;
};

struct WorkingStage {
  std::unique_ptr<WorkingTable> guard;
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatch> rows;  // read back from the table's object
};

// Writes the rows into a new working table of the source and reads them
// back from the object written.
Result<WorkingStage> materialize_working_stage(const GraphEnv& env, std::string_view source_id,
                                               std::string_view prefix, engine::ArrowStream rows) {
  store::NewResultTable request;
  request.table_name = fmt::format("{}_working_{}", prefix, fresh_suffix());
  request.source_id = std::string(source_id);
  request.kind = catalog::ResultTableKind::Working;
  // Not under the job's attempt: a job's partial result is its output
  // table, and a working table is never one.
  auto begun = env.store->begin_table(request);
  if (!begun) return fail(std::move(begun.error()));
  WorkingStage stage{std::make_unique<WorkingTable>(std::move(*begun)), nullptr, {}};
  ArrowSchema c_schema;
  if (auto st = rows.schema(&c_schema); !st) return fail(std::move(st.error()));
  auto schema = arrow::import_schema(&c_schema);
  if (!schema) return fail(std::move(schema.error()));
  stage.schema = std::move(*schema);
  auto written = store::ResultTableSink(store::SinkShape{store::SinkShape::Rows{}}, *env.store,
                                        stage.guard->table(), std::move(rows))
                     .finalize();
  if (!written) {
    stage.guard->forget();
    return fail(std::move(written.error()));
  }
  auto handle =
      storage::ObjectStoreHandle::resolve(env.store->registry(), stage.guard->table().object_url());
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto read = storage::read_parquet_table(env.store->parquet(), *handle);
  if (!read) return fail(storage::to_tavro_error(std::move(read.error())));
  stage.rows = std::move(*read);
  return stage;
}

// A rows view of this run's connection, dropped with the holder.
class RowsView {
 public:
  RowsView(db::QueryConnection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  RowsView(const RowsView&) = delete;
  RowsView& operator=(const RowsView&) = delete;
  ~RowsView() {
    if (open_) conn_->engine_connection().drop_rows_view(name_);
  }
  Status open(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> rows) {
    auto st =
        conn_->engine_connection().create_rows_view(name_, std::move(schema), std::move(rows));
    if (st) open_ = true;
    return st;
  }
  std::string reference() const { return quote_ident(name_); }

 private:
  db::QueryConnection* conn_;
  std::string name_;
  bool open_ = false;
};

// ---- State blocks -----------------------------------------------------------

arrow::DataTypePtr state_list_type() {
  return arrow::list(arrow::field("item", arrow::float64(), true));
}

arrow::SchemaPtr state_schema() {
  return arrow::schema(
      {arrow::field("key", arrow::utf8(), false), arrow::field("x", state_list_type(), false),
       arrow::field("x0", state_list_type(), true), arrow::field("acc", state_list_type(), true),
       arrow::field("deg", arrow::int64(), false)});
}

class StateRowBuilder {
 public:
  void append_row(std::string_view key, std::span<const double> x, std::span<const double> x0,
                  std::span<const double> acc, std::int64_t deg) {
    keys_.append(key);
    push(x_, x);
    push(x0_, x0);
    push(acc_, acc);
    deg_.append(deg);
    ++rows_;
  }
  std::int64_t rows() const { return rows_; }
  Result<arrow::RecordBatch> take_batch() {
    std::vector<arrow::Array> columns;
    for (arrow::ArrayBuilder* b : std::initializer_list<arrow::ArrayBuilder*>{
             &keys_, &x_.list, &x0_.list, &acc_.list, &deg_}) {
      auto a = b->finish();
      if (!a) return fail(std::move(a.error()));
      columns.push_back(std::move(*a));
    }
    const std::int64_t rows = rows_;
    *this = StateRowBuilder();
    return arrow::RecordBatch::make(state_schema(), std::move(columns), rows);
  }

 private:
  struct ListColumn {
    ListColumn()
        : list(state_list_type(),
               std::make_unique<arrow::PrimitiveBuilder<double>>(arrow::float64())) {}
    arrow::ListBuilder list;
  };
  // An empty list is stored as null: that is how an absent x0 or acc is held.
  static void push(ListColumn& c, std::span<const double> values) {
    if (values.empty()) {
      c.list.append_null();
      return;
    }
    auto& child = static_cast<arrow::PrimitiveBuilder<double>&>(c.list.child());
    for (double v : values) child.append(v);
    c.list.append();
  }
  arrow::BinaryBuilder keys_{arrow::utf8()};
  ListColumn x_, x0_, acc_;
  arrow::PrimitiveBuilder<std::int64_t> deg_{arrow::int64()};
  std::int64_t rows_ = 0;
};

TavroError state_type_error(std::string_view column, std::string_view type) {
  return TavroError::other(fmt::format("graph propagation: `{}` is not a {} column", column, type));
}

// The values of a row of a List<Float64> column; empty for null.
Result<std::span<const double>> state_list(const arrow::Array& column, std::string_view name,
                                           std::int64_t row) {
  if (!column || column.type()->id() != arrow::TypeId::List ||
      column.child(0).type()->id() != arrow::TypeId::Float64)
    return fail(state_type_error(name, "List<Float64>"));
  if (column.is_null(row)) return std::span<const double>{};
  auto [from, to] = column.list_range(row);
  return std::span<const double>(column.child(0).values<double>() + from,
                                 static_cast<std::size_t>(to - from));
}

TavroError degree_error(std::string_view key, std::int64_t deg) {
  return TavroError::other(fmt::format(
      "graph propagation: node '{}' has augmented degree {}, below its own self-loop", key, deg));
}

// ---- The hop fold -----------------------------------------------------------

// Where a folded group goes: the next state block, or the output rows.
struct FoldSink {
  const BlockReadout* readout = nullptr;
  std::uint64_t block = 0;    // the block the fold produces
  std::uint64_t out_dim = 0;  // the output width, when reading out
  bool read_out = false;
  StateRowBuilder state;
  std::vector<store::EmbeddingPair> output;
  std::vector<arrow::RecordBatch> batches;
  std::string source_id;

  // The group's block-`block` vector, with its own x0, acc and deg.
  Status emit(std::string_view key, std::span<const double> next, std::span<const double> x0,
              std::vector<double> acc, std::int64_t deg) {
    if (!read_out) {
      state.append_row(key, next, x0, acc, deg);
      if (state.rows() >= 8192) {
        auto batch = state.take_batch();
        if (!batch) return fail(std::move(batch.error()));
        batches.push_back(std::move(*batch));
      }
      return {};
    }
    readout->accumulate(acc, static_cast<std::size_t>(block), next);
    if (acc.size() != out_dim)
      return fail(TavroError::other(
          fmt::format("ReadoutExec: key '{}' read out {} lanes, the table is {} wide", key,
                      acc.size(), out_dim)));
    std::vector<float> narrowed(acc.begin(), acc.end());
    // Nothing non-finite is ever published: an overflowing degree power or
    // a sum beyond f32 is refused here.
    auto checked = numerics::check_vector(std::move(narrowed), out_dim, source_id);
    if (!checked) return fail(store::VectorError::from_check(checked.error()).into_store_error());
    output.emplace_back(std::string(key), std::move(checked->vector));
    return {};
  }
  Status finish() {
    if (read_out || state.rows() == 0) return {};
    auto batch = state.take_batch();
    if (!batch) return fail(std::move(batch.error()));
    batches.push_back(std::move(*batch));
    return {};
  }
};

struct HopSpec {
  job::EdgeWeighting weighting = job::EdgeWeighting::Uniform;
  double alpha = 0;
  std::uint64_t block = 1;
  const BlockReadout* readout = nullptr;
};

// Folds one hop's (g, n)-ordered stream into groups.
class HopFold {
 public:
  HopFold(HopSpec spec, FoldSink& sink) : spec_(spec), sink_(&sink) {}

  Status fold_batch(const arrow::RecordBatch& b) {
    const arrow::Array g = b.column_by_name("g"), n = b.column_by_name("n");
    const arrow::Array w = b.column_by_name("w"), deg = b.column_by_name("deg");
    const arrow::Array x = b.column_by_name("x"), x0 = b.column_by_name("x0"),
                       acc = b.column_by_name("acc");
    for (const auto& [a, name] : {std::pair{g, "g"}, std::pair{n, "n"}})
      if (!a || a.type()->id() != arrow::TypeId::Utf8) return fail(state_type_error(name, "Utf8"));
    if (!deg || deg.type()->id() != arrow::TypeId::Int64)
      return fail(state_type_error("deg", "Int64"));
    if (!w || w.type()->id() != arrow::TypeId::Float64)
      return fail(TavroError::other("HopFoldExec: `w` is not a Float64 column"));
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
      const std::string_view gi = g.bytes(i), ni = n.bytes(i);
      if (have_last_ && !(std::tie(last_g_, last_n_) < std::tie(gi, ni)))
        return fail(TavroError::other(fmt::format(
            "HopFoldExec: ('{}', '{}') does not strictly follow ('{}', '{}') — the input is not "
            "sorted by (`g`, `n`) or repeats a pair the adjacency holds once",
            gi, ni, last_g_, last_n_)));
      last_g_.assign(gi);
      last_n_.assign(ni);
      have_last_ = true;
      if (pending_ && key_ != gi)
        if (auto st = close_group(); !st) return st;
      auto xv = state_list(x, "x", i);
      if (!xv) return fail(std::move(xv.error()));
      if (xv->empty())
        return fail(TavroError::other(
            fmt::format("HopFoldExec: neighbour '{}' of '{}' carries no vector", ni, gi)));
      const double wi = w.values<double>()[i];
      const std::int64_t di = deg.values<std::int64_t>()[i];
      if (di < 1) return fail(degree_error(ni, di));
      if (!pending_) {
        pending_ = true;
        key_.assign(gi);
        sum_.assign(xv->size(), 0.0);
        count_ = 0;
        weight_sum_ = 0;
        own_ = false;
      } else if (xv->size() != sum_.size()) {
        return fail(TavroError::other(
            fmt::format("HopFoldExec: neighbour '{}' of '{}' is {} wide, the group is {}", ni, gi,
                        xv->size(), sum_.size())));
      }
      const double factor = spec_.weighting == job::EdgeWeighting::Uniform ? 1.0
                            : spec_.weighting == job::EdgeWeighting::DegreeNormalized
                                ? 1.0 / std::sqrt(static_cast<double>(di))
                                : wi;
      for (std::size_t k = 0; k < sum_.size(); ++k) sum_[k] += (*xv)[k] * factor;
      ++count_;
      weight_sum_ += wi;
      if (ni == gi) {
        auto x0v = state_list(x0, "x0", i);
        if (!x0v) return fail(std::move(x0v.error()));
        auto accv = state_list(acc, "acc", i);
        if (!accv) return fail(std::move(accv.error()));
        own_ = true;
        own_x_.assign(xv->begin(), xv->end());
        own_x0_.assign(x0v->begin(), x0v->end());
        own_acc_.assign(accv->begin(), accv->end());
        own_deg_ = di;
      }
    }
    return {};
  }

  Status finish() {
    if (pending_)
      if (auto st = close_group(); !st) return st;
    return sink_->finish();
  }

 private:
  Status close_group() {
    pending_ = false;
    if (!own_)
      return fail(TavroError::other(fmt::format(
          "HopFoldExec: group '{}' closed without its self-loop row — the adjacency gives every "
          "node one, so the group reached this partition incomplete",
          key_)));
    const double divisor = spec_.weighting == job::EdgeWeighting::Uniform
                               ? static_cast<double>(count_)
                           : spec_.weighting == job::EdgeWeighting::DegreeNormalized
                               ? std::sqrt(static_cast<double>(own_deg_))
                               : weight_sum_;
    const double reciprocal = 1.0 / divisor;
    for (double& v : sum_) v *= reciprocal;
    if (spec_.alpha != 0.0) {
      if (own_x0_.size() != sum_.size())
        return fail(TavroError::other(
            fmt::format("HopFoldExec: group '{}' carries no X⁽⁰⁾ to teleport to", key_)));
      for (std::size_t k = 0; k < sum_.size(); ++k)
        sum_[k] = sum_[k] * (1.0 - spec_.alpha) + own_x0_[k] * spec_.alpha;
    }
    std::vector<double> acc = own_acc_;
    spec_.readout->accumulate(acc, static_cast<std::size_t>(spec_.block - 1), own_x_);
    return sink_->emit(key_, sum_, own_x0_, std::move(acc), own_deg_);
  }

  HopSpec spec_;
  FoldSink* sink_;
  bool have_last_ = false;
  std::string last_g_, last_n_;
  bool pending_ = false;
  std::string key_;
  std::vector<double> sum_;
  std::int64_t count_ = 0;
  double weight_sum_ = 0;
  bool own_ = false;
  std::vector<double> own_x_, own_x0_, own_acc_;
  std::int64_t own_deg_ = 0;
};

Result<arrow::StreamImporter> run_query(db::QueryConnection& conn, const std::string& sql,
                                        std::string_view stage) {
  auto stream = conn.query_arrow(sql);
  if (!stream) {
    TavroError e = std::move(stream.error());
    return fail(TavroError::other(fmt::format("graph propagation: {}: {}", stage, e.display())));
  }
  ArrowArrayStream s = stream->release();
  return arrow::StreamImporter::open(&s);
}

// ---- Edges and adjacency ----------------------------------------------------

struct EdgeScan {
  std::string sql;
  bool has_weight = false;
};

Result<EdgeScan> plan_edge_scan(const GraphEnv& env, db::QueryConnection& conn,
                                const job::EdgeSourceRef& edges) {
  return std::visit(
      overloaded{
          [&](const job::NeighborGraphEdges& g) -> Result<EdgeScan> {
            return EdgeScan{
                fmt::format("SELECT CAST(src AS VARCHAR) AS _src, CAST(dst AS VARCHAR) "
                            "AS _dst, CAST(similarity AS DOUBLE) AS _weight FROM tavro.{}",
                            quote_ident(g.table_name)),
                true};
          },
          [&](const job::RegisteredEdges& r) -> Result<EdgeScan> {
            auto table = first_source_table(env, r.source_id);
            if (!table) return fail(std::move(table.error()));
            const std::string reference = quoted_table_reference(r.source_id, *table);
            auto described = conn.engine_connection().describe(
                fmt::format("SELECT * FROM {} LIMIT 0", reference));
            if (!described)
              return fail(TavroError::other(fmt::format("source '{}': schema read: {}", r.source_id,
                                                        described.error().display())));
            std::vector<std::string> needed{r.src_column, r.dst_column};
            if (r.weight_column) needed.push_back(*r.weight_column);
            for (const std::string& c : needed)
              if (described->result_schema->index_of(c) < 0)
                return fail(
                    TavroError::Schema{r.source_id, c, "a column of the source", "missing"});
            std::string projection =
                fmt::format("CAST({} AS VARCHAR) AS _src, CAST({} AS VARCHAR) AS _dst",
                            quote_ident(r.src_column), quote_ident(r.dst_column));
            if (r.weight_column)
              projection +=
                  fmt::format(", CAST({} AS DOUBLE) AS _weight", quote_ident(*r.weight_column));
            return EdgeScan{fmt::format("SELECT {} FROM {}", projection, reference),
                            r.weight_column.has_value()};
          },
      },
      edges.value);
}

// The adjacency (g, n, w) as one statement: sanitised weights, filtered and
// oriented edges restricted to the nodes, pairs collapsed to their largest
// weight, and one self-loop of weight 1 per node; ordered by n, then g.
std::string adjacency_sql(const EdgeScan& scan, const PropagationRun& run) {
  const bool similarity = run.weighting == job::EdgeWeighting::EdgeSimilarity;
  const std::string raw = scan.has_weight ? "_weight" : "CAST(NULL AS DOUBLE)";
  const std::string weight =
      similarity ? fmt::format(
                       "CASE WHEN {0} IS NULL THEN 1.0::DOUBLE WHEN isnan({0}) THEN "
                       "0.0::DOUBLE WHEN {0} < 0.0 THEN 0.0::DOUBLE ELSE {0} END",
                       raw)
                 : "1.0::DOUBLE";
  const std::string out = "SELECT _src AS g, _dst AS n, w FROM f";
  const std::string in = "SELECT _dst AS g, _src AS n, w FROM f";
  const std::string oriented = run.direction == job::EdgeDirection::Out ? out
                               : run.direction == job::EdgeDirection::In
                                   ? in
                                   : fmt::format("{} UNION ALL {}", out, in);
  std::string keys, restricted;
  if (run.node_table) {
    keys = fmt::format("SELECT CAST(_row_id AS VARCHAR) AS key FROM tavro.{}",
                       quote_ident(run.node_table->table_name));
    restricted =
        "SELECT o.g, o.n, o.w FROM o JOIN k AS kg ON o.g = kg.key JOIN k AS kn ON o.n = kn.key";
  } else {
    keys =
        "SELECT DISTINCT key FROM (SELECT _src AS key FROM e UNION ALL SELECT _dst AS key FROM e) "
        "WHERE key IS NOT NULL";
    restricted = "SELECT g, n, w FROM o";
  }
  return fmt::format(
      "WITH e AS ({}), f AS (SELECT _src, _dst, {} AS w FROM e WHERE _src IS NOT NULL AND _dst IS "
      "NOT NULL AND _src <> _dst), o AS ({}), k AS ({}), r AS ({}), p AS (SELECT g, n, max(w) AS w "
      "FROM r GROUP BY g, n) SELECT g, n, w FROM p UNION ALL SELECT key AS g, key AS n, "
      "1.0::DOUBLE AS w FROM k ORDER BY n ASC NULLS LAST, g ASC NULLS LAST",
      scan.sql, weight, oriented, keys, restricted);
}

// +inf passes the sanitising and would make every sum it enters infinite.
Status refuse_infinite_weight(db::QueryConnection& conn, const EdgeScan& scan,
                              const PropagationRun& run) {
  if (!scan.has_weight || run.weighting != job::EdgeWeighting::EdgeSimilarity) return {};
  auto found = run_query(
      conn,
      fmt::format("SELECT _src, _dst FROM ({}) WHERE isinf(_weight) AND _weight > 0 AND _src IS "
                  "NOT NULL AND _dst IS NOT NULL AND _src <> _dst LIMIT 1",
                  scan.sql),
      "edge weight");
  if (!found) return fail(std::move(found.error()));
  for (;;) {
    auto batch = found->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) return {};
    if ((*batch)->num_rows() == 0) continue;
    return fail(TavroError::config(
        fmt::format("graph propagation: edge {} -> {} has an infinite weight; edge weights must be "
                    "finite",
                    (*batch)->column(0).bytes(0), (*batch)->column(1).bytes(0))));
  }
}

// Every node of a table keeps its self-loop, so a graph none of whose
// edges touches a node would still give each node its own seed back.
Status refuse_unrelated_nodes(db::QueryConnection& conn, const EdgeScan& scan,
                              const PropagationRun& run) {
  const std::string refusal = fmt::format(
      "{}: the graph has no node to embed — the edge relation and the node set it is read "
      "against share no key",
      run.source_id);
  if (!run.node_table) return {};
  auto found = run_query(
      conn,
      fmt::format("SELECT 1 FROM (SELECT CAST(_row_id AS VARCHAR) AS key FROM tavro.{}) AS k JOIN "
                  "({}) AS e ON e._src = k.key OR e._dst = k.key LIMIT 1",
                  quote_ident(run.node_table->table_name), scan.sql),
      "node keys");
  if (!found) return fail(std::move(found.error()));
  for (;;) {
    auto batch = found->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) return fail(TavroError::other(refusal));
    if ((*batch)->num_rows() > 0) return {};
  }
}

// Block 0: every adjacency node's seed, widened to f64, with its degree.
Result<std::vector<arrow::RecordBatch>> initial_state(db::QueryConnection& conn,
                                                      const PropagationRun& run,
                                                      const RowsView& adjacency) {
  const bool carry_x0 = run.alpha != 0.0;
  const std::string degrees = fmt::format(
      "SELECT g, CAST(count(*) AS BIGINT) AS deg FROM {} GROUP BY g", adjacency.reference());
  std::string sql;
  if (run.node_table)
    sql = fmt::format(
        "SELECT CAST(t._row_id AS VARCHAR) AS key, t.vector, d.deg FROM tavro.{} AS t JOIN ({}) "
        "AS d ON CAST(t._row_id AS VARCHAR) = d.g",
        quote_ident(run.node_table->table_name), degrees);
  else
    sql = fmt::format("SELECT g AS key, deg FROM ({}) ORDER BY g", degrees);
  auto scan = run_query(conn, sql, "initial state");
  if (!scan) return fail(std::move(scan.error()));
  std::vector<arrow::RecordBatch> out;
  StateRowBuilder builder;
  std::vector<double> x;
  for (;;) {
    auto batch = scan->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) break;
    const arrow::RecordBatch& b = **batch;
    const arrow::Array keys = b.column_by_name("key"), deg = b.column_by_name("deg");
    std::vector<std::vector<float>> vectors;
    if (run.node_table)
      if (auto read = index::read_vector_column(b, run.node_table->table_name, "vector", vectors);
          !read)
        return fail(std::move(read.error()));
    const arrow::Array vector_column = run.node_table ? b.column_by_name("vector") : arrow::Array();
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
      const std::string_view key = keys.bytes(i);
      const std::int64_t d = deg.values<std::int64_t>()[i];
      if (d < 1) return fail(degree_error(key, d));
      x.clear();
      if (run.node_table) {
        if (vector_column.is_null(i)) continue;
        const auto& v = vectors[static_cast<std::size_t>(i)];
        x.assign(v.begin(), v.end());
      } else {
        structural_seed_vector(*run.seed, key, static_cast<std::uint64_t>(d), x);
      }
      builder.append_row(key, x, carry_x0 ? std::span<const double>(x) : std::span<const double>{},
                         {}, d);
    }
  }
  auto batch = builder.take_batch();
  if (!batch) return fail(std::move(batch.error()));
  out.push_back(std::move(*batch));
  return out;
}

Status drain_into(arrow::StreamImporter& scan, HopFold& fold) {
  for (;;) {
    auto batch = scan.next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) return fold.finish();
    if (auto st = fold.fold_batch(**batch); !st) return st;
  }
}

Status still_wanted(const GraphEnv& env) {
  return env.ensure_not_cancelled ? env.ensure_not_cancelled() : Status{};
}

}  // namespace

Result<store::InputAnchor> pin_propagation_input(const GraphEnv& env,
                                                 const job::EdgeSourceRef& edges) {
  return std::visit(
      overloaded{
          [&](const job::NeighborGraphEdges& g) -> Result<store::InputAnchor> {
            auto row = catalog::ResultRepo(env.store->catalog()).get_table(g.table_name);
            if (!row) return fail(std::move(row.error()));
            return result_table_anchor(*env.store, *row);
          },
          [&](const job::RegisteredEdges& r) -> Result<store::InputAnchor> {
            return store::InputAnchor::unpinned_at_instant(r.source_id, instant_now());
          },
      },
      edges.value);
}

Result<catalog::ResultTableRow> run_propagation(const GraphEnv& env, const PropagationRun& run) {
  auto connected = connect_current(env);
  if (!connected) return fail(std::move(connected.error()));
  db::QueryConnection& conn = **connected;
  const std::string run_id = fresh_suffix();

  auto scan = plan_edge_scan(env, conn, run.edge_source);
  if (!scan) return fail(std::move(scan.error()));
  if (auto st = refuse_infinite_weight(conn, *scan, run); !st) return fail(std::move(st.error()));
  if (auto st = refuse_unrelated_nodes(conn, *scan, run); !st) return fail(std::move(st.error()));
  auto adjacency_rows = conn.query_arrow(adjacency_sql(*scan, run));
  if (!adjacency_rows)
    return fail(TavroError::other(
        fmt::format("graph propagation: adjacency plan: {}", adjacency_rows.error().display())));
  auto adjacency_stage =
      materialize_working_stage(env, run.source_id, run.table_prefix, std::move(*adjacency_rows));
  if (!adjacency_stage) return fail(std::move(adjacency_stage.error()));
  RowsView adjacency(conn, fmt::format("graph_adjacency_{}", run_id));
  if (auto st = adjacency.open(adjacency_stage->schema, std::move(adjacency_stage->rows)); !st)
    return fail(std::move(st.error()));

  auto block0 = initial_state(conn, run, adjacency);
  if (!block0) return fail(std::move(block0.error()));
  auto state = std::make_unique<RowsView>(conn, fmt::format("graph_state_{}_0", run_id));
  if (auto st = state->open(state_schema(), std::move(*block0)); !st)
    return fail(std::move(st.error()));
  std::unique_ptr<WorkingTable> stage;  // the table behind `state`, from hop 1 on

  const std::uint64_t out_dim = run.readout.output_dimensions(run.dims);
  FoldSink sink;
  sink.readout = &run.readout;
  sink.out_dim = out_dim;
  sink.source_id = run.source_id;
  if (run.hops == 0) {
    // No hop: block 0 is read out as it stands.
    sink.read_out = true;
    auto rows =
        run_query(conn, fmt::format("SELECT key, x, deg FROM {} ORDER BY key", state->reference()),
                  "readout");
    if (!rows) return fail(std::move(rows.error()));
    for (;;) {
      auto batch = rows->next();
      if (!batch) return fail(std::move(batch.error()));
      if (!*batch) break;
      for (std::int64_t i = 0; i < (*batch)->num_rows(); ++i) {
        auto x = state_list((*batch)->column(1), "x", i);
        if (!x) return fail(std::move(x.error()));
        if (auto st = sink.emit((*batch)->column(0).bytes(i), *x, {}, {},
                                (*batch)->column(2).values<std::int64_t>()[i]);
            !st)
          return fail(std::move(st.error()));
      }
    }
  }
  for (std::uint64_t h = 1; h <= run.hops; ++h) {
    if (auto st = still_wanted(env); !st) return fail(std::move(st.error()));
    const bool last = h == run.hops;
    sink.read_out = last;
    sink.block = h;
    HopFold fold(HopSpec{run.weighting, run.alpha, h, &run.readout}, sink);
    auto rows = run_query(
        conn,
        fmt::format(
            "SELECT a.g, a.n, a.w, s.x, CASE WHEN a.g = a.n THEN s.x0 END AS x0, CASE WHEN "
            "a.g = a.n THEN s.acc END AS acc, s.deg FROM {} AS a JOIN {} AS s ON s.key = a.n "
            "ORDER BY a.g ASC NULLS LAST, a.n ASC NULLS LAST",
            adjacency.reference(), state->reference()),
        "hop join");
    if (!rows) return fail(std::move(rows.error()));
    if (auto st = drain_into(*rows, fold); !st) return fail(std::move(st.error()));
    if (last) break;
    auto next_rows = stream_of_batches(state_schema(), std::move(sink.batches));
    sink.batches.clear();
    if (!next_rows) return fail(std::move(next_rows.error()));
    auto next =
        materialize_working_stage(env, run.source_id, run.table_prefix, std::move(*next_rows));
    if (!next) return fail(std::move(next.error()));
    auto next_view = std::make_unique<RowsView>(conn, fmt::format("graph_state_{}_{}", run_id, h));
    if (auto st = next_view->open(state_schema(), std::move(next->rows)); !st)
      return fail(std::move(st.error()));
    state = std::move(next_view);
    if (stage) stage->reclaim();
    stage = std::move(next->guard);
  }
  if (sink.output.empty())
    return fail(TavroError::other(fmt::format(
        "{}: the graph has no node to embed — the edge relation and the node set it is read "
        "against share no key",
        run.source_id)));
  if (auto st = still_wanted(env); !st) return fail(std::move(st.error()));

  store::NewResultTable request;
  request.table_name = fmt::format("{}_{}", run.table_prefix, fresh_suffix());
  request.source_id = run.source_id;
  request.kind = catalog::ResultTableKind::Model;
  request.dimensions = static_cast<std::int32_t>(out_dim);
  if (run.node_table) request.derived_from = run.node_table->table_name;
  request.job = env.job;
  auto written = env.store->write_table(
      std::move(request), static_cast<std::int32_t>(out_dim), sink.output,
      store::FinishInputs{run.anchors, run.descriptor, store::materialization_env_host()});
  if (!written) return fail(std::move(written.error()));
  if (stage) stage->reclaim();
  adjacency_stage->guard->reclaim();
  return written;
}

namespace {

store::EdgeSourceBinding binding_of(const job::EdgeSourceRef& edges) {
  return edges;
}

store::PropagationOutput descriptor_output(const job::PropagationOutput& output) {
  switch (output.kind) {
    case job::PropagationOutput::Kind::Final: return {store::PropagationOutput::Final{}};
    case job::PropagationOutput::Kind::JumpingKnowledge:
      return {store::PropagationOutput::JumpingKnowledge{}};
    case job::PropagationOutput::Kind::WeightedSum: break;
  }
  store::PropagationOutput::WeightedSum w;
  for (double v : output.weights) w.weight_bits.push_back(std::bit_cast<std::uint64_t>(v));
  return {std::move(w)};
}

// An earlier identical result when the cache policy allows, else the run.
Result<GraphTable> reuse_or_run(const GraphEnv& env, job::CachePolicy cache,
                                const PropagationRun& run) {
  auto reusable = find_reusable_output(*env.store, cache, run.descriptor,
                                       store::materialization_env_host(), run.anchors);
  if (!reusable) return fail(std::move(reusable.error()));
  if (*reusable) return GraphTable{std::move(**reusable), true};
  auto built = run_propagation(env, run);
  if (!built) return fail(std::move(built.error()));
  return GraphTable{std::move(*built), false};
}

}  // namespace

Result<GraphTable> run_propagate_job(const GraphEnv& env, const job::Propagate& spec) {
  const job::PropagateRequest& request = spec.request;
  auto alpha = validate_teleport_probability(request.alpha);
  if (!alpha) return fail(std::move(alpha.error()));
  const std::uint64_t hops = effective_hops(request);
  auto readout = block_weights(request.output, hops);
  if (!readout) return fail(std::move(readout.error()));
  auto row = catalog::ResultRepo(env.store->catalog())
                 .find_embedding_table(request.source_id, request.embedding_table);
  if (!row) return fail(std::move(row.error()));
  auto table_anchor = result_table_anchor(*env.store, *row);
  if (!table_anchor) return fail(std::move(table_anchor.error()));
  if (!row->dimensions || *row->dimensions <= 0)
    return fail(TavroError::other(fmt::format(
        "propagate_embeddings: embedding table '{}' carries no dimensions", row->table_name)));
  const auto dims = static_cast<std::uint64_t>(*row->dimensions);

  PropagationRun run;
  run.source_id = request.source_id;
  run.edge_source = request.edge_source;
  run.direction = request.direction;
  run.weighting = request.weighting;
  run.alpha = *alpha;
  run.hops = hops;
  run.dims = dims;
  run.readout = std::move(*readout);
  run.node_table = *row;
  run.table_prefix = "propagation";
  PD::GraphPropagation d;
  d.source_table = row->table_name;
  d.edge_source = binding_of(request.edge_source);
  d.kernel_id = "graph_propagate";
  d.direction = request.direction;
  d.hops = hops;
  d.alpha_bits = std::bit_cast<std::uint64_t>(request.alpha);
  d.weighting = request.weighting;
  d.output = descriptor_output(request.output);
  d.dimensions = run.readout.output_dimensions(dims);
  run.descriptor = PD{std::move(d)};
  auto edge_anchor = pin_propagation_input(env, request.edge_source);
  if (!edge_anchor) return fail(std::move(edge_anchor.error()));
  run.anchors = {std::move(*table_anchor), std::move(*edge_anchor)};

  return reuse_or_run(env, spec.cache, run);
}

Result<GraphTable> run_structure_job(const GraphEnv& env, const job::GraphStructure& spec) {
  const job::StructureRequest& request = spec.request;
  auto hops = structure_hops(request);
  if (!hops) return fail(std::move(hops.error()));
  auto seed =
      validate_structural_seed(request.seed, request.dimensions, request.sparsity, request.beta);
  if (!seed) return fail(std::move(seed.error()));
  job::PropagationOutput output{job::PropagationOutput::Kind::WeightedSum, request.weights};
  auto readout = block_weights(output, *hops);
  if (!readout) return fail(std::move(readout.error()));
  if (request.key_column) {
    auto table = first_source_table(env, request.source_id);
    if (!table) return fail(std::move(table.error()));
    auto conn = connect_current(env);
    if (!conn) return fail(std::move(conn.error()));
    auto described = (*conn)->engine_connection().describe(
        fmt::format("SELECT * FROM {} LIMIT 0", quoted_table_reference(request.source_id, *table)));
    if (!described)
      return fail(TavroError::other(fmt::format("source '{}': schema read: {}", request.source_id,
                                                described.error().display())));
    if (described->result_schema->index_of(*request.key_column) < 0)
      return fail(TavroError::Schema{request.source_id, *request.key_column,
                                     "a column of the source", "missing"});
  }

  PropagationRun run;
  run.source_id = request.source_id;
  run.edge_source = request.edge_source;
  run.direction = request.direction;
  run.weighting = request.weighting;
  run.alpha = 0;
  run.hops = *hops;
  run.dims = request.dimensions;
  run.readout = std::move(*readout);
  run.seed = *seed;
  run.table_prefix = "structure";
  PD::GraphStructure d;
  d.edge_source = binding_of(request.edge_source);
  d.kernel_id = "graph_structure";
  d.direction = request.direction;
  d.weighting = request.weighting;
  d.seed = request.seed;
  d.dimensions = request.dimensions;
  d.sparsity_bits = std::bit_cast<std::uint64_t>(request.sparsity);
  d.beta_bits = std::bit_cast<std::uint64_t>(request.beta);
  for (double w : request.weights) d.weight_bits.push_back(std::bit_cast<std::uint64_t>(w));
  run.descriptor = PD{std::move(d)};
  auto edge_anchor = pin_propagation_input(env, request.edge_source);
  if (!edge_anchor) return fail(std::move(edge_anchor.error()));
  run.anchors = {std::move(*edge_anchor)};

  return reuse_or_run(env, spec.cache, run);
}

}  // namespace tavro::pipeline::graph
