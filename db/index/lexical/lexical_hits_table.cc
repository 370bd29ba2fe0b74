#include "db/index/lexical/lexical_hits_table.h"

#include <fmt/format.h>

namespace tavro::index {

arrow::SchemaPtr lexical_hits_schema() {
  static const arrow::SchemaPtr schema = arrow::schema({
      arrow::field("_row_id", arrow::utf8(), false),
      arrow::field("_source_id", arrow::utf8(), false),
      arrow::field("bm25_score", arrow::float32(), false),
      arrow::field("bm25_rank", arrow::int64(), false),
  });
  return schema;
}

Result<std::shared_ptr<const MemoryTable>> lexical_hits_table(std::string_view source_id,
                                                              std::vector<LexicalHit> hits) {
  auto failed = [](const TavroError& e) {
    return fail(TavroError::Lexical{fmt::format("lexical hits batch: {}", e.display())});
  };
  arrow::BinaryBuilder row_ids(arrow::utf8());
  arrow::BinaryBuilder sources(arrow::utf8());
  arrow::PrimitiveBuilder<float> scores(arrow::float32());
  arrow::PrimitiveBuilder<std::int64_t> ranks(arrow::int64());
  for (const auto& hit : hits) {
    row_ids.append(hit.row_id);
    sources.append(source_id);
    scores.append(hit.score);
    ranks.append(static_cast<std::int64_t>(hit.rank));
  }
  hits.clear();
  std::vector<arrow::Array> columns;
  for (arrow::ArrayBuilder* b :
       std::initializer_list<arrow::ArrayBuilder*>{&row_ids, &sources, &scores, &ranks}) {
    auto column = b->finish();
    if (!column) return failed(column.error());
    columns.push_back(std::move(*column));
  }
  auto batch = arrow::RecordBatch::make(lexical_hits_schema(), std::move(columns));
  if (!batch) return failed(batch.error());
  auto table = std::make_shared<MemoryTable>();
  table->schema = lexical_hits_schema();
  table->partitions.push_back({std::move(*batch)});
  return std::shared_ptr<const MemoryTable>(std::move(table));
}

}  // namespace tavro::index
