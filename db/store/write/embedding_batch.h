#pragma once

// The embedding table: its one schema (`_row_id`, `_source_id`, `_model_id`,
// `vector` as FixedSizeList<Float32> of the width with a non-null "item"
// element, `_content_hash`) and the two ways batches of it are made: from
// inference output (rows whose `_status` is exactly "ok" are kept) and from
// explicit (row id, vector) pairs.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

arrow::SchemaPtr embedding_table_schema(std::int32_t width);

struct EmbeddingRows {
  arrow::RecordBatch batch;
  std::vector<std::string> row_ids;
  std::vector<std::vector<float>> vectors;
};

[[nodiscard]] Result<EmbeddingRows> embedding_rows_from_inference(const arrow::RecordBatch& batch);

using EmbeddingPair = std::pair<std::string, std::vector<float>>;

[[nodiscard]] Result<arrow::RecordBatch> embedding_batch_from_vectors(
    const arrow::SchemaPtr& schema, const std::string& source_id,
    const std::optional<std::string>& model_id, const std::vector<EmbeddingPair>& pairs,
    std::int32_t width);

}  // namespace tavro::store
