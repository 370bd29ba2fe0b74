#include "db/store/write/embedding_batch.h"

#include <fmt/format.h>

namespace tavro::store {
namespace {

TavroError inference(std::string text) {
  return TavroError::Inference{std::move(text)};
}

}  // namespace

arrow::SchemaPtr embedding_table_schema(std::int32_t width) {
  return std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::field("_row_id", arrow::utf8(), false),
      arrow::field("_source_id", arrow::utf8(), false),
      arrow::field("_model_id", arrow::utf8(), true),
      arrow::field("vector", arrow::embedding_type(width), false),
      arrow::field("_content_hash", arrow::utf8(), true),
  });
}

Result<EmbeddingRows> embedding_rows_from_inference(const arrow::RecordBatch& batch) {
  arrow::Array status = batch.column_by_name("_status");
  if (!status || status.type()->id() != arrow::TypeId::Utf8)
    return fail(inference("Missing _status column"));
  std::vector<std::optional<std::int64_t>> keep;
  for (std::int64_t i = 0; i < status.length(); ++i)
    if (status.is_valid(i) && status.bytes(i) == "ok") keep.emplace_back(i);
  // Model output is mostly all "ok": then every column is kept as it is.
  const bool all = static_cast<std::int64_t>(keep.size()) == batch.num_rows();
  auto indices = all ? Result<arrow::Array>(arrow::Array())
                     : arrow::make_array<std::int64_t>(arrow::int64(), keep);
  if (!indices)
    return fail(TavroError::other(fmt::format("Arrow take: {}", indices.error().display())));
  auto select = [&](const arrow::Array& col) -> Result<arrow::Array> {
    if (all) return col;
    return arrow::take(col, *indices);
  };

  std::vector<arrow::Array> columns;
  for (std::string_view name : {"_row_id", "_source", "_model", "vector"}) {
    arrow::Array col = batch.column_by_name(name);
    if (!col) return fail(inference(fmt::format("Missing {}", name)));
    auto taken = select(col);
    if (!taken)
      return fail(TavroError::other(fmt::format("Arrow take: {}", taken.error().display())));
    // The selection keeps the input's declared type, labels included, so
    // the type check below judges what the producer declared.
    if (!taken->type()->equals(*col.type())) {
      auto kept = arrow::restamp(*taken, col.type());
      if (!kept)
        return fail(TavroError::other(fmt::format("Arrow take: {}", kept.error().display())));
      taken = std::move(kept);
    }
    columns.push_back(std::move(*taken));
  }
  const auto rows = static_cast<std::int64_t>(keep.size());
  if (arrow::Array hash = batch.column_by_name("_content_hash")) {
    auto taken = select(hash);
    if (!taken)
      return fail(TavroError::other(fmt::format("Arrow take: {}", taken.error().display())));
    auto cast = arrow::cast(*taken, arrow::utf8());
    if (!cast)
      return fail(
          TavroError::other(fmt::format("Arrow cast _content_hash: {}", cast.error().display())));
    columns.push_back(std::move(*cast));
  } else {
    auto nulls = arrow::make_null_array(arrow::utf8(), rows);
    if (!nulls)
      return fail(TavroError::other(fmt::format("RecordBatch build: {}", nulls.error().display())));
    columns.push_back(std::move(*nulls));
  }
  const arrow::Array& vectors = columns[3];
  if (vectors.type()->id() != arrow::TypeId::FixedSizeList)
    return fail(inference("vector is not a FixedSizeList"));
  const std::int32_t width = vectors.type()->width();
  auto made = arrow::RecordBatch::make(embedding_table_schema(width), columns, rows);
  if (!made)
    return fail(TavroError::other(fmt::format("RecordBatch build: {}", made.error().display())));
  // The not-null fields hold no nulls (the build checks types, not nulls).
  for (std::size_t c : {0u, 1u, 3u}) {
    if (columns[c].null_count() > 0)
      return fail(TavroError::other(
          fmt::format("RecordBatch build: column '{}' is declared non-nullable but contains nulls",
                      made->schema()->field(c)->name())));
  }

  EmbeddingRows out;
  out.row_ids.reserve(keep.size());
  out.vectors.reserve(keep.size());
  const arrow::Array items = vectors.child(0);
  for (std::int64_t i = 0; i < rows; ++i) {
    out.row_ids.emplace_back(columns[0].bytes(i));
    auto [begin, end] = vectors.list_range(i);
    const float* v = items.values<float>();
    out.vectors.emplace_back(v + begin, v + end);
  }
  out.batch = std::move(*made);
  return out;
}

Result<arrow::RecordBatch> embedding_batch_from_vectors(const arrow::SchemaPtr& schema,
                                                        const std::string& source_id,
                                                        const std::optional<std::string>& model_id,
                                                        const std::vector<EmbeddingPair>& pairs,
                                                        std::int32_t width) {
  for (const auto& [row_id, vector] : pairs) {
    if (vector.size() != static_cast<std::size_t>(width))
      return fail(TavroError::Schema{source_id, "vector",
                                     fmt::format("FixedSizeList<Float32> width {}", width),
                                     fmt::format("row '{}' has width {}", row_id, vector.size())});
  }
  std::vector<std::optional<std::string>> ids, sources, models, hashes(pairs.size());
  std::vector<float> flat;
  flat.reserve(pairs.size() * static_cast<std::size_t>(width));
  for (const auto& [row_id, vector] : pairs) {
    ids.emplace_back(row_id);
    sources.emplace_back(source_id);
    models.emplace_back(model_id);
    flat.insert(flat.end(), vector.begin(), vector.end());
  }
  auto vec = arrow::make_embedding_array(width, flat);
  if (!vec)
    return fail(TavroError::other(
        fmt::format("materialize: build vector column: {}", vec.error().display())));
  std::vector<arrow::Array> columns;
  for (auto* texts : {&ids, &sources, &models}) {
    auto a = arrow::make_string_array(arrow::utf8(), *texts);
    if (!a)
      return fail(
          TavroError::other(fmt::format("materialize: build batch: {}", a.error().display())));
    columns.push_back(std::move(*a));
  }
  columns.push_back(std::move(*vec));
  auto h = arrow::make_string_array(arrow::utf8(), hashes);
  if (!h)
    return fail(
        TavroError::other(fmt::format("materialize: build batch: {}", h.error().display())));
  columns.push_back(std::move(*h));
  auto made =
      arrow::RecordBatch::make(schema, std::move(columns), static_cast<std::int64_t>(pairs.size()));
  if (!made)
    return fail(
        TavroError::other(fmt::format("materialize: build batch: {}", made.error().display())));
  return std::move(*made);
}

}  // namespace tavro::store
