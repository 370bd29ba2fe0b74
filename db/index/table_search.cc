#include "db/index/table_search.h"

#include <fmt/format.h>

#include <cmath>

#include "base/quoting.h"
#include "db/index/ann/ann_sidecar.h"
#include "db/index/search_k.h"
#include "db/store/read/table_index.h"
#include "db/store/write/vector_error.h"
#include "numerics/cosine_distance.h"
#include "numerics/vector_check.h"
#include "platform/telemetry/log.h"

namespace tavro::index {
namespace {

constexpr std::string_view kStoreTarget = "tavro_db::store";

std::string distance_text(float d) {
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

std::optional<std::uint64_t> catalog_width(const catalog::ResultTableRow& row) {
  if (row.dimensions && *row.dimensions > 0) return static_cast<std::uint64_t>(*row.dimensions);
  return std::nullopt;
}

store::VersionCacheKey cache_key(const catalog::ResultTableRow& row,
                                 std::optional<std::int64_t> version) {
  return store::VersionCacheKey{row.table_name, row.parquet_path,
                                version.value_or(store::kUnversioned)};
}

// The first of the columns a vector search reads that the table lacks;
// nullopt when it has them all, or when its columns cannot be read.
std::optional<std::string> missing_search_column(engine::Connection& conn,
                                                 const std::string& table) {
  auto described = conn.describe(fmt::format("SELECT * FROM tavro.{}", quote_ident(table)));
  if (!described || !described->result_schema) return std::nullopt;
  for (const char* column : {"_row_id", "vector"}) {
    if (described->result_schema->index_of(column) < 0) return std::string(column);
  }
  return std::nullopt;
}

TavroError unsearchable(engine::Connection& conn, const std::string& table, TavroError error) {
  if (auto missing = missing_search_column(conn, table))
    return TavroError::Schema{
        table, *missing,
        "an embedding table's columns: _row_id and vector (a fixed-size list of float32)",
        "no column of that name"};
  return error;
}

}  // namespace

Result<arrow::StreamImporter> plan_vector_scan(engine::Connection& conn, const std::string& table) {
  auto stream =
      conn.query_arrow(fmt::format("SELECT _row_id, vector FROM tavro.{}", quote_ident(table)));
  if (!stream) return fail(unsearchable(conn, table, std::move(stream.error())));
  ArrowArrayStream s = stream->release();
  return arrow::StreamImporter::open(&s);
}

Result<std::uint64_t> scan_vector_width(engine::Connection& conn, const std::string& table) {
  auto scan = plan_vector_scan(conn, table);
  if (!scan) return fail(std::move(scan.error()));
  auto width = db::vector_column_width(*scan->schema(), table);
  if (!width) return fail(std::move(width.error()));
  return static_cast<std::uint64_t>(*width);
}

Result<std::optional<std::vector<float>>> read_row_vector(engine::Connection& conn,
                                                          const std::string& table,
                                                          const std::string& key) {
  // The key is compared as text: a key column of another type still finds
  // its row, and a key that is no value of that type finds none.
  auto stream = conn.query_arrow(
      fmt::format("SELECT vector FROM tavro.{} WHERE CAST(_row_id AS VARCHAR) = {} LIMIT 1",
                  quote_ident(table), quote_string_literal(key)));
  if (!stream) return fail(unsearchable(conn, table, std::move(stream.error())));
  ArrowArrayStream s = stream->release();
  auto scan = arrow::StreamImporter::open(&s);
  if (!scan) return fail(std::move(scan.error()));
  for (;;) {
    auto batch = scan->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) return std::optional<std::vector<float>>{};
    if ((*batch)->num_rows() == 0) continue;
    std::vector<std::vector<float>> vectors;
    if (auto read = read_vector_column(**batch, table, "vector", vectors); !read)
      return fail(std::move(read.error()));
    if ((*batch)->column_by_name("vector").is_null(0)) return std::optional<std::vector<float>>{};
    return std::optional<std::vector<float>>{std::move(vectors.front())};
  }
}

Status read_vector_column(const arrow::RecordBatch& batch, const std::string& table,
                          const std::string& column, std::vector<std::vector<float>>& out) {
  auto refuse = [&](std::string found) {
    return fail(TavroError::IncompatibleFormat{fmt::format("{}.{}", table, column),
                                               std::move(found), "FixedSizeList<Float32>"});
  };
  const arrow::Array vectors = batch.column_by_name(column);
  if (!vectors) return refuse("missing");
  if (vectors.type()->id() != arrow::TypeId::FixedSizeList)
    return refuse(vectors.type()->to_string());
  const arrow::Array items = vectors.child(0);
  if (items.type()->id() != arrow::TypeId::Float32)
    return refuse(fmt::format("FixedSizeList<{}>", items.type()->to_string()));
  const auto width = static_cast<std::size_t>(vectors.type()->width());
  const float* values = items.values<float>();
  for (std::int64_t i = 0; i < vectors.length(); ++i) {
    // A null row's slot holds its width of values all the same.
    const auto at = static_cast<std::size_t>(vectors.offset() + i) * width;
    out.emplace_back(values + at, values + at + width);
  }
  return {};
}

Result<std::vector<db::ScoredRow>> exact_search(std::optional<std::uint64_t> catalog_width,
                                                const std::string& table, engine::Connection& conn,
                                                const AdmittedSet& admitted,
                                                std::span<const float> query, std::uint64_t k) {
  auto scan = plan_vector_scan(conn, table);
  if (!scan) return fail(std::move(scan.error()));
  auto width = db::vector_column_width(*scan->schema(), table);
  if (!width) return fail(std::move(width.error()));
  const auto scan_width = static_cast<std::uint64_t>(*width);
  const std::string what = fmt::format("{}.vector", table);
  if (catalog_width && *catalog_width != scan_width)
    return fail(TavroError::IncompatibleFormat{what, fmt::format("scan width {}", scan_width),
                                               fmt::format("catalog width {}", *catalog_width)});
  if (query.size() != scan_width)
    return fail(TavroError::IncompatibleFormat{what, fmt::format("{} dimensions", query.size()),
                                               fmt::format("{} dimensions", scan_width)});
  db::TopK best(static_cast<std::size_t>(k));
  std::vector<std::vector<float>> vectors;
  for (;;) {
    auto batch = scan->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) break;
    arrow::Array ids = (*batch)->column_by_name("_row_id");
    if (!ids) return fail(TavroError::other("Missing _row_id in exact search"));
    if (ids.type()->id() != arrow::TypeId::Utf8) {
      auto cast = arrow::cast(ids, arrow::utf8());
      if (!cast)
        return fail(TavroError::other(
            fmt::format("_row_id column could not be cast to Utf8: {}", cast.error().display())));
      ids = std::move(*cast);
      if (ids.type()->id() != arrow::TypeId::Utf8)
        return fail(TavroError::other("_row_id column is not a Utf8-castable string type"));
    }
    vectors.clear();
    if (auto read = read_vector_column(**batch, table, "vector", vectors); !read)
      return fail(std::move(read.error()));
    for (std::int64_t i = 0; i < ids.length(); ++i) {
      const std::string_view id = ids.bytes(i);
      if (!admitted_contains(admitted, id)) continue;
      const float d = numerics::cosine_distance(query, vectors[static_cast<std::size_t>(i)]);
      if (!std::isfinite(d))
        return fail(TavroError::IncompatibleFormat{
            what, fmt::format("row '{}' yields a non-finite distance ({})", id, distance_text(d)),
            "finite f32 components"});
      best.push(db::ScoredRow{std::string(id), d});
    }
  }
  return std::move(best).into_sorted();
}

Result<std::shared_ptr<const SegmentedIndex>> load_segment_index(
    const store::ResultStore& store, const catalog::ResultTableRow& row,
    const store::SegmentSelection& selection, bool cacheable) {
  if (selection.segments.empty()) return nullptr;
  const config::StoragePrecision precision =
      row.storage_precision.value_or(config::StoragePrecision::F32);
  std::vector<SegmentedIndex::Member> members;
  for (const store::SegmentLocation& seg : selection.segments) {
    auto loaded = store.index_files().fetch_segment(
        seg.url, [&](const std::filesystem::path& base) -> Result<AnnSidecar> {
          return load_ann_sidecar(base, store.ann(), precision);
        });
    if (!loaded) {
      log::warn(kStoreTarget, "Segment index unavailable, falling back to whole-table exact search",
                {{"table", row.table_name},
                 {"version", selection.version ? std::to_string(*selection.version) : "none"},
                 {"segment", std::to_string(seg.segment_id)},
                 {"error", loaded.error().display()}});
      return nullptr;
    }
    members.push_back(SegmentedIndex::Member{
        seg.segment_id, seg.version, std::make_shared<const AnnSidecar>(std::move(*loaded))});
  }
  auto index = SegmentedIndex::create(std::move(members), selection.mask);
  if (!index) return fail(std::move(index.error()));
  if (cacheable) store.caches().put_segment_indexes(cache_key(row, selection.version), *index);
  return *index;
}

Result<std::shared_ptr<const SegmentedIndex>> open_table_index(
    const store::ResultStore& store, const catalog::ResultTableRow& row,
    std::optional<std::int64_t> version) {
  const bool cacheable = store::may_cache_index(row, version);
  if (cacheable)
    if (auto hit = std::dynamic_pointer_cast<const SegmentedIndex>(
            store.caches().segment_indexes(cache_key(row, version))))
      return hit;
  auto selection = store.resolve_segments(row.table_name, version);
  if (!selection) return fail(std::move(selection.error()));
  return load_segment_index(store, row, *selection, cacheable);
}

Result<std::vector<db::ScoredRow>> search_embedding_table(const TableSearch& search) {
  if (!search.store || !search.conn)
    return fail(TavroError::other("vector search needs the store and the caller's connection"));
  const config::AnnIndexConfig& ann = search.store->ann();
  if (auto bounded = check_search_k(search.k, ann.max_k); !bounded)
    return fail(std::move(bounded.error()));
  if (auto bad = numerics::first_non_finite(search.query.data(), search.query.size()))
    return fail(store::VectorError{store::VectorError::NonFinite{*bad, search.query[*bad], {}}}
                    .into_store_error());
  if (!search.choice.exact) {
    OpenedTableIndex opened;
    if (search.placement) {
      auto index = open_placed_table_index(*search.store, search.table,
                                           search.table.current_version, *search.placement);
      if (!index) return fail(std::move(index.error()));
      opened = std::move(*index);
    } else {
      auto index = open_table_index(*search.store, search.table, search.table.current_version);
      if (!index) return fail(std::move(index.error()));
      opened.local = std::move(*index);
    }
    if (opened.local || opened.placed) {
      std::optional<std::size_t> recorded;
      if (search.table.oversample) recorded = *search.table.oversample;
      const std::size_t oversample = ann.oversample_with(
          search.choice.oversample ? std::optional<std::size_t>(*search.choice.oversample)
                                   : std::nullopt,
          recorded);
      if (opened.placed)
        return opened.placed->search(search.query, search.k, oversample, search.admitted,
                                     search.store->catalog().current_tenant());
      return opened.local->search(search.query, search.k, oversample, search.admitted);
    }
  }
  return exact_search(catalog_width(search.table), search.table.table_name, *search.conn,
                      search.admitted, search.query, search.k);
}

}  // namespace tavro::index
