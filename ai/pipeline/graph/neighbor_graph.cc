#include "ai/pipeline/graph/neighbor_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ai/pipeline/graph/graph_tables.h"
#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/index/table_search.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/write/vector_error.h"
#include "numerics/cosine_distance.h"
#include "numerics/vector_check.h"

namespace tavro::pipeline::graph {
namespace {

using PD = store::ProducingDescriptor;

std::string distance_text(float d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return fmt::format("{}", d);
}

TavroError ceiling_error(std::size_t rows, std::uint64_t ceiling) {
  return TavroError::config(fmt::format(
      "exact neighbor-graph build over {} rows exceeds the ceiling of {}; run with exact = false "
      "to use the index-assisted driver",
      rows, ceiling));
}

TavroError row_id_error(std::string_view table, std::string got) {
  return TavroError::Schema{std::string(table), "_row_id", "Utf8", std::move(got)};
}

// The graph's table name: the kind and the job's id (a fresh id outside a job).
std::string graph_table_name(std::string_view prefix, const GraphEnv& env) {
  std::string name(prefix);
  name += '_';
  for (char c : env.job ? env.job->job_id : new_uuid_v4_text())
    if (c != '-') name += c;
  return name;
}

}  // namespace

bool hit_before(const NeighborHit& a, const NeighborHit& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.row_id < b.row_id;
}

std::vector<NeighborHit> drop_self_hit(std::vector<NeighborHit> hits, std::string_view row_id,
                                       std::uint64_t count) {
  auto self = std::find_if(hits.begin(), hits.end(),
                           [&](const NeighborHit& h) { return h.row_id == row_id; });
  if (self != hits.end()) hits.erase(self);
  if (hits.size() > count) hits.resize(static_cast<std::size_t>(count));
  return hits;
}

Result<std::vector<NeighborHit>> ExactNeighborSearcher::search(const NodeVector& node,
                                                               std::uint64_t count) const {
  std::vector<float> distance(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const NodeVector& other = nodes_[i];
    if (other.values.size() != node.values.size())
      return fail(store::VectorError{
          store::VectorError::LabelledDimensionMismatch{node.values.size(), other.values.size(),
                                                        fmt::format("node '{}'", other.row_id)}}
                      .into_store_error());
    distance[i] = numerics::cosine_distance(node.values, other.values);
  }
  // The top count + 1 of the full stable sort: the list position breaks the
  // remaining ties, which only equal row ids at equal distances leave.
  std::vector<std::uint32_t> order(nodes_.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const NeighborHit ha{{}, distance[a]};
    const NeighborHit hb{{}, distance[b]};
    const bool a_nan = std::isnan(ha.distance), b_nan = std::isnan(hb.distance);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && ha.distance != hb.distance) return ha.distance < hb.distance;
    const int c = nodes_[a].row_id.compare(nodes_[b].row_id);
    if (c != 0) return c < 0;
    return a < b;
  };
  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(count + 1, order.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    before);
  std::vector<NeighborHit> hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    hits.push_back({nodes_[order[i]].row_id, distance[order[i]]});
  return drop_self_hit(std::move(hits), node.row_id, count);
}

Result<std::vector<NeighborHit>> IndexNeighborSearcher::search(const NodeVector& node,
                                                               std::uint64_t count) const {
  auto rows = index_->search(node.values, count + 1, oversample_, nullptr);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<NeighborHit> hits;
  hits.reserve(rows->size());
  for (auto& r : *rows) hits.push_back({std::move(r.id), r.score});
  return drop_self_hit(std::move(hits), node.row_id, count);
}

Result<std::vector<NeighborEdge>> collect_neighbor_edges(std::string_view table,
                                                         const std::vector<NodeVector>& nodes,
                                                         const NeighborSearcher& searcher,
                                                         const job::BuildNeighborGraph& params) {
  const std::uint64_t count = params.self_exclude ? params.k : params.k - 1;
  std::vector<NeighborEdge> edges;
  for (const NodeVector& node : nodes) {
    auto found = searcher.search(node, count);
    if (!found) return fail(std::move(found.error()));
    std::vector<NeighborHit> hits = std::move(*found);
    if (!params.self_exclude) hits.insert(hits.begin(), NeighborHit{node.row_id, 0.0f});
    std::uint32_t position = 0;
    for (const NeighborHit& hit : hits) {
      ++position;
      if (!std::isfinite(hit.distance))
        return fail(TavroError::IncompatibleFormat{
            fmt::format("{}.vector", table),
            fmt::format("edge {} -> {} has a non-finite distance ({})", node.row_id, hit.row_id,
                        distance_text(hit.distance)),
            "finite f32 components"});
      const float similarity = 1.0f - hit.distance;
      if (params.min_similarity && *params.min_similarity > similarity) continue;
      edges.push_back({node.row_id, hit.row_id, position, similarity});
    }
  }
  return edges;
}

std::vector<NeighborEdge> keep_mutual_edges(std::vector<NeighborEdge> edges) {
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const NeighborEdge& e : edges) pairs.emplace(e.src, e.dst);
  std::vector<bool> keep(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i)
    keep[i] = pairs.contains({edges[i].dst, edges[i].src});
  std::vector<NeighborEdge> out;
  for (std::size_t i = 0; i < edges.size(); ++i)
    if (keep[i]) out.push_back(std::move(edges[i]));
  return out;
}

Result<std::vector<NodeVector>> read_node_vectors(const GraphEnv& env,
                                                  const catalog::ResultTableRow& row) {
  const std::string& table = row.table_name;
  auto conn = connect_current(env);
  if (!conn) return fail(std::move(conn.error()));
  const std::string reference = fmt::format("tavro.{}", quote_ident(table));
  auto described =
      (*conn)->engine_connection().describe(fmt::format("SELECT * FROM {}", reference));
  if (!described) return fail(std::move(described.error()));
  if (described->result_schema->index_of("_row_id") < 0)
    return fail(row_id_error(table, "missing"));
  if (described->result_schema->index_of("vector") < 0)
    return fail(TavroError::IncompatibleFormat{fmt::format("{}.vector", table), "missing",
                                               "FixedSizeList<Float32>"});
  auto stream = (*conn)->query_arrow(fmt::format("SELECT _row_id, vector FROM {}", reference));
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream s = stream->release();
  auto scan = arrow::StreamImporter::open(&s);
  if (!scan) return fail(std::move(scan.error()));
  std::optional<std::uint64_t> dimension;
  if (row.dimensions && *row.dimensions > 0)
    dimension = static_cast<std::uint64_t>(*row.dimensions);
  std::vector<NodeVector> nodes;
  for (;;) {
    auto batch = scan->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) break;
    arrow::Array ids = (*batch)->column(0);
    if (ids.type()->id() != arrow::TypeId::Utf8) {
      auto cast = arrow::cast(ids, arrow::utf8());
      if (!cast)
        return fail(row_id_error(table, fmt::format("{} (cast failed: {})", ids.type()->to_string(),
                                                    cast.error().display())));
      ids = std::move(*cast);
    }
    if (ids.type()->id() != arrow::TypeId::Utf8)
      return fail(row_id_error(table, ids.type()->to_string()));
    std::vector<std::vector<float>> vectors;
    if (auto read = index::read_vector_column(**batch, table, "vector", vectors); !read)
      return fail(std::move(read.error()));
    if (!dimension && !vectors.empty()) dimension = vectors.front().size();
    for (std::int64_t i = 0; i < ids.length(); ++i) {
      auto checked = numerics::check_vector(std::move(vectors[static_cast<std::size_t>(i)]),
                                            *dimension, table);
      if (!checked) return fail(store::VectorError::from_check(checked.error()).into_store_error());
      nodes.push_back(
          {ids.is_null(i) ? std::string() : std::string(ids.bytes(i)), std::move(checked->vector)});
    }
  }
  return nodes;
}

arrow::SchemaPtr neighbor_edge_schema() {
  return arrow::schema({arrow::field("src", arrow::utf8(), false),
                        arrow::field("dst", arrow::utf8(), false),
                        arrow::field("rank", arrow::int32(), false),
                        arrow::field("similarity", arrow::float32(), false)});
}

namespace {

Result<arrow::RecordBatch> edge_batch(const std::vector<NeighborEdge>& edges) {
  arrow::BinaryBuilder src(arrow::utf8()), dst(arrow::utf8());
  arrow::PrimitiveBuilder<std::int32_t> rank(arrow::int32());
  arrow::PrimitiveBuilder<float> similarity(arrow::float32());
  for (const NeighborEdge& e : edges) {
    src.append(e.src);
    dst.append(e.dst);
    rank.append(static_cast<std::int32_t>(e.rank));
    similarity.append(e.similarity);
  }
  std::vector<arrow::Array> columns;
  for (arrow::ArrayBuilder* b :
       std::initializer_list<arrow::ArrayBuilder*>{&src, &dst, &rank, &similarity}) {
    auto a = b->finish();
    if (!a)
      return fail(
          TavroError::other(fmt::format("Edge RecordBatch build: {}", a.error().display())));
    columns.push_back(std::move(*a));
  }
  auto batch = arrow::RecordBatch::make(neighbor_edge_schema(), std::move(columns),
                                        static_cast<std::int64_t>(edges.size()));
  if (!batch)
    return fail(
        TavroError::other(fmt::format("Edge RecordBatch build: {}", batch.error().display())));
  return batch;
}

}  // namespace

Result<GraphTable> build_neighbor_graph(const GraphEnv& env, const job::NeighborGraph& spec) {
  const job::BuildNeighborGraph& params = spec.params;
  if (params.k == 0) return fail(TavroError::config("build_neighbor_graph requires k >= 1"));
  const store::ResultStore& store = *env.store;
  auto row = catalog::ResultRepo(store.catalog())
                 .find_embedding_table(spec.source_id, spec.embedding_table);
  if (!row) return fail(std::move(row.error()));
  auto anchor = result_table_anchor(store, *row);
  if (!anchor) return fail(std::move(anchor.error()));

  PD::NeighborGraph d;
  d.source_table = row->table_name;
  d.k = params.k;
  if (params.min_similarity)
    d.min_similarity_bits = std::bit_cast<std::uint32_t>(*params.min_similarity);
  d.mutual = params.mutual;
  d.self_exclude = params.self_exclude;
  d.exact = params.exact;
  d.exact_max_rows = params.exact_max_rows;
  if (!params.exact)
    d.index_storage_precision = row->storage_precision.value_or(config::StoragePrecision::F32);
  const PD descriptor{std::move(d)};
  const store::MaterializationEnv host = store::materialization_env_host();
  std::vector<store::InputAnchor> anchors{std::move(*anchor)};

  auto reusable = find_reusable_output(store, spec.cache, descriptor, host, anchors);
  if (!reusable) return fail(std::move(reusable.error()));
  if (*reusable) return GraphTable{std::move(**reusable), true};

  auto nodes = read_node_vectors(env, *row);
  if (!nodes) return fail(std::move(nodes.error()));
  std::shared_ptr<const index::SegmentedIndex> segments;
  if (!params.exact) {
    auto opened = index::open_table_index(store, *row, row->current_version);
    if (!opened) return fail(std::move(opened.error()));
    segments = std::move(*opened);
  }
  std::unique_ptr<NeighborSearcher> searcher;
  if (segments) {
    std::optional<std::size_t> recorded;
    if (row->oversample) recorded = static_cast<std::size_t>(*row->oversample);
    searcher = std::make_unique<IndexNeighborSearcher>(
        std::move(segments),
        std::max<std::size_t>(1, store.ann().oversample_with(std::nullopt, recorded)));
  } else {
    if (nodes->size() > params.exact_max_rows)
      return fail(ceiling_error(nodes->size(), params.exact_max_rows));
    searcher = std::make_unique<ExactNeighborSearcher>(*nodes);
  }
  auto edges = collect_neighbor_edges(row->table_name, *nodes, *searcher, params);
  searcher.reset();
  if (!edges) return fail(std::move(edges.error()));
  if (params.mutual) *edges = keep_mutual_edges(std::move(*edges));

  auto batch = edge_batch(*edges);
  if (!batch) return fail(std::move(batch.error()));
  store::NewResultTable request;
  request.table_name = graph_table_name("neighbor_graph", env);
  request.source_id = row->source_id;
  request.kind = catalog::ResultTableKind::NeighborGraph;
  request.derived_from = row->table_name;
  auto table = begin_graph_table(env, std::move(request));
  if (!table) return fail(std::move(table.error()));
  auto rows = stream_of_batches(neighbor_edge_schema(), {std::move(*batch)});
  if (!rows) return fail(std::move(rows.error()));
  auto published =
      publish_graph_table(env, std::move(*table), store::SinkShape{store::SinkShape::Rows{}},
                          std::move(*rows), std::move(anchors), descriptor);
  if (!published) return fail(std::move(published.error()));
  return GraphTable{std::move(*published), false};
}

}  // namespace tavro::pipeline::graph
