// The hits of a lexical search as a table: fixed schema, one partition of
// one batch, the hits' order and values copied unchanged.

#include "db/index/lexical/lexical_hits_table.h"

#include <gtest/gtest.h>

namespace tavro::index {
namespace {

TEST(LexicalHitsTable, OneBatchOfTheHitsInTheirOrder) {
  struct Case {
    std::string source;
    std::vector<LexicalHit> hits;
  } cases[] = {
      {"src", {}},
      {"src", {{"r2", 0, 2.5f}, {"r1", 1, 1.25f}}},
      // Ranks as given, not renumbered; scores need not descend; an empty
      // source is an empty string on every row, never null.
      {"", {{"b", 7, 0.5f}, {"a", 3, 9.0f}, {"b", 3, 9.0f}}},
  };
  for (const auto& c : cases) {
    auto table = lexical_hits_table(c.source, c.hits);
    ASSERT_TRUE(table) << table.error().display();
    const auto& t = **table;
    EXPECT_EQ(t.schema->to_string(), lexical_hits_schema()->to_string());
    ASSERT_EQ(t.partitions.size(), 1u);
    ASSERT_EQ(t.partitions[0].size(), 1u);
    const auto& batch = t.partitions[0][0];
    EXPECT_TRUE(batch.schema()->equals(*lexical_hits_schema(), true));
    EXPECT_TRUE(batch.schema()->metadata().empty());
    ASSERT_EQ(batch.num_rows(), static_cast<std::int64_t>(c.hits.size()));
    for (std::size_t k = 0; k < batch.num_columns(); ++k) {
      EXPECT_EQ(batch.column(k).null_count(), 0) << k;
      EXPECT_FALSE(batch.schema()->field(k)->nullable()) << k;
    }
    for (std::size_t i = 0; i < c.hits.size(); ++i) {
      const auto row = static_cast<std::int64_t>(i);
      EXPECT_EQ(batch.column(0).bytes(row), c.hits[i].row_id);
      EXPECT_EQ(batch.column(1).bytes(row), c.source);
      EXPECT_TRUE(batch.column(1).is_valid(row));
      EXPECT_EQ(batch.column(2).value<float>(row), c.hits[i].score);
      EXPECT_EQ(batch.column(3).value<std::int64_t>(row),
                static_cast<std::int64_t>(c.hits[i].rank));
    }
  }
  EXPECT_EQ(lexical_hits_schema()->to_string(),
            arrow::schema({arrow::field("_row_id", arrow::utf8(), false),
                           arrow::field("_source_id", arrow::utf8(), false),
                           arrow::field("bm25_score", arrow::float32(), false),
                           arrow::field("bm25_rank", arrow::int64(), false)})
                ->to_string());
}

}  // namespace
}  // namespace tavro::index
