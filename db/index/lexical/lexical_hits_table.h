#pragma once

// The hits of a lexical search as a table, which the search query builder
// joins back to the source's rows: one partition of one batch, in hit
// order, with four non-nullable columns and no metadata:
//   _row_id (Utf8), _source_id (Utf8, the same on every row),
//   bm25_score (Float32), bm25_rank (Int64).
// The last two are the columns of the "bm25" evidence channel.

#include <memory>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/index/lexical/lexical_index.h"
#include "platform/arrow/arrow.h"

namespace tavro::index {

// A table held in memory: its schema and its partitions of batches, each
// batch of that schema.
struct MemoryTable {
  arrow::SchemaPtr schema;
  std::vector<std::vector<arrow::RecordBatch>> partitions;
};

arrow::SchemaPtr lexical_hits_schema();

// Consumes the hits; ranks and scores are copied, never renumbered. A
// batch that cannot be formed fails with Lexical "lexical hits batch: {}".
[[nodiscard]] Result<std::shared_ptr<const MemoryTable>> lexical_hits_table(
    std::string_view source_id, std::vector<LexicalHit> hits);

}  // namespace tavro::index
