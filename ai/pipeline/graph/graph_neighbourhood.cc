#include "ai/pipeline/graph/graph_neighbourhood.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "ai/pipeline/graph/graph_readout.h"
#include "ai/pipeline/graph/graph_tables.h"
#include "base/overloaded.h"
#include "base/quoting.h"

namespace tavro::pipeline::graph {
namespace {

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

}  // namespace

Result<std::vector<arrow::RecordBatch>> collect_query(db::QueryConnection& conn,
                                                      const std::string& sql,
                                                      std::string_view scan_label,
                                                      std::string_view collect_label) {
  auto stream = conn.query_arrow(sql);
  if (!stream)
    return fail(TavroError::other(fmt::format("{}{}", scan_label, stream.error().display())));
  ArrowArrayStream s = stream->release();
  auto contents = arrow::import_stream(&s);
  if (!contents)
    return fail(TavroError::other(fmt::format("{}{}", collect_label, contents.error().display())));
  return std::move(contents->batches);
}

Result<std::vector<EdgeRow>> collect_edge_rows(const std::vector<arrow::RecordBatch>& batches,
                                               std::string_view src, std::string_view dst,
                                               std::optional<std::string_view> type,
                                               std::optional<std::string_view> weight) {
  std::vector<EdgeRow> rows;
  for (const arrow::RecordBatch& b : batches) {
    const auto text_column = [&](std::string_view name) -> Result<arrow::Array> {
      arrow::Array a = b.column_by_name(name);
      if (!a || a.type()->id() != arrow::TypeId::Utf8)
        return fail(TavroError::other(fmt::format("Edge load: column '{}' is not Utf8", name)));
      return a;
    };
    auto s = text_column(src);
    if (!s) return fail(std::move(s.error()));
    auto d = text_column(dst);
    if (!d) return fail(std::move(d.error()));
    std::optional<arrow::Array> t;
    if (type) {
      auto a = text_column(*type);
      if (!a) return fail(std::move(a.error()));
      t = std::move(*a);
    }
    std::optional<arrow::Array> w;
    if (weight)
      if (arrow::Array a = b.column_by_name(*weight)) {
        const auto id = a.type()->id();
        if (id != arrow::TypeId::Float64 && id != arrow::TypeId::Float32)
          return fail(TavroError::other(
              fmt::format("Edge load: weight column '{}' is not a float", *weight)));
        w = std::move(a);
      }
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
      if (s->is_null(i) || d->is_null(i)) continue;
      EdgeRow row;
      row.src = std::string(s->bytes(i));
      row.dst = std::string(d->bytes(i));
      if (t && !t->is_null(i)) row.edge_type = std::string(t->bytes(i));
      if (w && !w->is_null(i))
        row.weight = w->type()->id() == arrow::TypeId::Float64
                         ? w->values<double>()[i]
                         : static_cast<double>(w->values<float>()[i]);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

void add_neighbour(Adjacency& adjacency, const std::string& key, const std::string& neighbour) {
  adjacency[key].push_back(neighbour);
}

Adjacency build_adjacency(const std::vector<EdgeRow>& rows, const EdgeGather& gather) {
  Adjacency adjacency;
  for (const EdgeRow& row : rows) {
    if (gather.edge_types) {
      if (!row.edge_type) continue;
      if (std::find(gather.edge_types->begin(), gather.edge_types->end(), *row.edge_type) ==
          gather.edge_types->end())
        continue;
    }
    // NaN fails the comparison and is dropped with the light edges.
    if (gather.min_weight && !(row.weight && *row.weight >= *gather.min_weight)) continue;
    if (gather.direction != job::EdgeDirection::In) add_neighbour(adjacency, row.src, row.dst);
    if (gather.direction != job::EdgeDirection::Out) add_neighbour(adjacency, row.dst, row.src);
  }
  return adjacency;
}

std::uint64_t effective_hops(const EdgeGather& gather) {
  if (gather.hops == 0) return 1;
  return std::min(gather.hops, std::max<std::uint64_t>(gather.hop_cap, 1));
}

std::uint64_t anchor_seed(std::string_view anchor) {
  return splitmix64_mix(fnv1a64(anchor) + kGamma);
}

Neighbourhood walk_neighbourhood(const Adjacency& adjacency, const std::string& start,
                                 std::uint64_t hops, std::optional<std::uint64_t> fanout,
                                 bool include_start, std::uint64_t state) {
  Neighbourhood out;
  std::unordered_set<std::string> visited{start};
  if (include_start) out.keys.push_back(start);
  if (hops == 0) return out;
  std::vector<std::string> frontier{start};
  std::vector<std::size_t> positions;
  for (std::uint64_t depth = 1; depth <= hops; ++depth) {
    std::vector<std::string> next;
    for (const std::string& node : frontier) {
      auto found = adjacency.find(node);
      if (found == adjacency.end()) continue;
      const std::vector<std::string>& list = found->second;
      const std::size_t n = list.size();
      std::size_t take = n;
      positions.resize(n);
      for (std::size_t i = 0; i < n; ++i) positions[i] = i;
      if (fanout && *fanout < n) {
        out.fanout_capped = true;
        take = static_cast<std::size_t>(*fanout);
        for (std::size_t k = 0; k < take; ++k) {
          const std::size_t r = n - k;
          state += kGamma;
          const double u = static_cast<double>(splitmix64_mix(state) >> 11) * 0x1.0p-53;
          const double scaled = u * static_cast<double>(r);
          const std::uint64_t pick = scaled <= 0 ? 0
                                     : scaled >= 18446744073709551615.0
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(scaled);
          std::swap(positions[k], positions[k + static_cast<std::size_t>(pick % r)]);
        }
      }
      for (std::size_t i = 0; i < take; ++i) {
        const std::string& neighbour = list[positions[i]];
        if (!visited.insert(neighbour).second) continue;
        out.keys.push_back(neighbour);
        next.push_back(neighbour);
      }
    }
    if (next.empty()) break;
    frontier = std::move(next);
  }
  return out;
}

Result<std::string_view> edge_gather_anchor(const std::optional<std::string>& exclude_key) {
  if (!exclude_key)
    return fail(TavroError::other(
        "declared-edge context requires the target's row key (exclude_key) as the gather anchor"));
  return std::string_view(*exclude_key);
}

Result<std::vector<EdgeRow>> load_edges(const GraphEnv& env, const EdgeGather& gather) {
  auto connected = connect_current(env);
  if (!connected) return fail(std::move(connected.error()));
  db::QueryConnection& conn = **connected;
  return std::visit(
      overloaded{
          [&](const job::NeighborGraphEdges& g) -> Result<std::vector<EdgeRow>> {
            auto batches = collect_query(
                conn, fmt::format("SELECT * FROM tavro.{}", quote_ident(g.table_name)),
                fmt::format("Edge load: resolve '{}': ", g.table_name),
                fmt::format("Edge load: collect '{}': ", g.table_name));
            if (!batches) return fail(std::move(batches.error()));
            return collect_edge_rows(*batches, "src", "dst", std::nullopt, "similarity");
          },
          [&](const job::RegisteredEdges& r) -> Result<std::vector<EdgeRow>> {
            auto table = first_source_table(env, r.source_id);
            if (!table) return fail(std::move(table.error()));
            std::string projection =
                fmt::format("CAST({} AS VARCHAR) AS _src, CAST({} AS VARCHAR) AS _dst",
                            quote_ident(r.src_column), quote_ident(r.dst_column));
            if (r.type_column)
              projection +=
                  fmt::format(", CAST({} AS VARCHAR) AS _etype", quote_ident(*r.type_column));
            if (r.weight_column)
              projection +=
                  fmt::format(", CAST({} AS DOUBLE) AS _weight", quote_ident(*r.weight_column));
            std::string sql = fmt::format("SELECT {} FROM {}", projection,
                                          quoted_table_reference(r.source_id, *table));
            if (r.as_of_column && gather.as_of)
              sql += fmt::format(" WHERE CAST({} AS VARCHAR) <= {}", quote_ident(*r.as_of_column),
                                 quote_string_literal(*gather.as_of));
            auto batches = collect_query(conn, sql, "Edge load: scan: ", "Edge load: collect: ");
            if (!batches) return fail(std::move(batches.error()));
            return collect_edge_rows(
                *batches, "_src", "_dst",
                r.type_column ? std::optional<std::string_view>("_etype") : std::nullopt,
                r.weight_column ? std::optional<std::string_view>("_weight") : std::nullopt);
          },
      },
      gather.edge_source.value);
}

Result<Neighbourhood> gather_neighbourhood(const GraphEnv& env, const std::string& anchor,
                                           const EdgeGather& gather) {
  auto rows = load_edges(env, gather);
  if (!rows) return fail(std::move(rows.error()));
  const Adjacency adjacency = build_adjacency(*rows, gather);
  return walk_neighbourhood(adjacency, anchor, effective_hops(gather), gather.fanout, false,
                            anchor_seed(anchor));
}

}  // namespace tavro::pipeline::graph
