// Evidence on search results, with channels read from a real catalog: the
// built-in `vector` and `bm25` channels, a tenant's own channel, and the
// refusals of a merge whose contributions do not fit their channels.

#include "db/index/evidence/evidence_merge.h"

#include <gtest/gtest.h>

#include "db/catalog/testing/repo_test_support.h"
#include "tests/support/assert_ok.h"

namespace tavro::index {
namespace {

using catalog::testing::Backend;
using T = ChannelColumnType;

arrow::Array strings(std::vector<std::optional<std::string>> v) {
  return arrow::make_string_array(arrow::utf8(), v).value();
}
arrow::Array floats(std::vector<std::optional<float>> v) {
  return arrow::make_array<float>(arrow::float32(), v).value();
}
arrow::Array longs(std::vector<std::optional<std::int64_t>> v) {
  return arrow::make_array<std::int64_t>(arrow::int64(), v).value();
}

arrow::RecordBatch batch(std::vector<std::pair<std::string, arrow::Array>> columns) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::Array> arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array.type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::make(arrow::schema(fields), arrays).value();
}

std::vector<std::string> names(const arrow::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f.get()->name());
  return out;
}

// The names in row i of a list column.
std::vector<std::string> list_at(const arrow::Array& list, std::int64_t i) {
  auto [begin, end] = list.list_range(i);
  std::vector<std::string> out;
  for (auto j = begin; j < end; ++j) out.emplace_back(list.child(0).bytes(j));
  return out;
}

class EvidenceMergeTest : public catalog::testing::RepoTest {
 protected:
  catalog::ChannelRepo channels(std::optional<TenantId> tenant) const {
    return catalog::ChannelRepo(catalog::TenantCatalog(c(), db::TenantBinding::make(tenant)));
  }
};
INSTANTIATE_TEST_SUITE_P(Both, EvidenceMergeTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(EvidenceMergeTest, TwoChannelsMergeWithTheirColumnsLast) {
  const auto repo = channels(std::nullopt);
  // A hybrid result: rows retrieved by both the vector and the lexical
  // channel carry both channels' columns, by priority.
  auto hits = batch({{"_row_id", strings({"a", "b"})},
                     {"bm25_rank", longs({0, 1})},
                     {"similarity", floats({0.9f, 0.5f})},
                     {"title", strings({"A", "B"})},
                     {"bm25_score", floats({3.5f, 1.0f})}});
  auto empty = batch({{"_row_id", strings({})},
                      {"bm25_rank", longs({})},
                      {"similarity", floats({})},
                      {"title", strings({})},
                      {"bm25_score", floats({})}});
  auto merged =
      merge_search_evidence({hits, empty}, {"bm25", "vector"}, false, channel_lookup(repo));
  ASSERT_OK(merged);
  ASSERT_EQ(merged->size(), 2u);
  const std::vector<std::string> expected = {
      "_row_id", "title", "retrieved_by", "annotated_by", "similarity", "bm25_score", "bm25_rank"};
  for (const auto& b : *merged) EXPECT_EQ(names(b), expected);
  const auto& out = (*merged)[0];
  EXPECT_EQ(list_at(out.column(2), 1), (std::vector<std::string>{"bm25", "vector"}));
  EXPECT_TRUE(list_at(out.column(3), 0).empty());
  EXPECT_FALSE(out.column(3).is_null(0)) << "an empty list, not a null";
  EXPECT_EQ(out.column(4).value<float>(1), 0.5f);
  EXPECT_EQ(out.column(6).value<std::int64_t>(1), 1);
  EXPECT_EQ((*merged)[1].num_rows(), 0);

  // A vector search alone: the lexical columns are not there at all.
  auto vector_only =
      merge_search_evidence({batch({{"_row_id", strings({"a"})}, {"similarity", floats({0.25f})}})},
                            {"vector"}, false, channel_lookup(repo));
  ASSERT_OK(vector_only);
  EXPECT_EQ(names(vector_only->front()),
            (std::vector<std::string>{"_row_id", "retrieved_by", "annotated_by", "similarity"}));

  // Annotation by inference: listed in annotated_by, its columns null.
  auto annotated =
      merge_search_evidence({batch({{"_row_id", strings({"a"})}, {"similarity", floats({0.25f})}})},
                            {"vector"}, true, channel_lookup(repo));
  ASSERT_OK(annotated);
  const auto& a = annotated->front();
  EXPECT_EQ(list_at(a.column_by_name("annotated_by"), 0), (std::vector<std::string>{"inference"}));
  EXPECT_TRUE(a.column_by_name("inference_model").is_null(0));
}

TEST_P(EvidenceMergeTest, ATenantsChannelAndTheRefusals) {
  const TenantId tenant = TenantId::random();
  ASSERT_OK(
      channels(tenant).register_channel(ChannelId::from_text("rerank").value(), 0,
                                        {{"rerank_score", T::Float64}, {"rerank_model", T::Utf8}}));
  auto rows = batch({{"_row_id", strings({"a", "b"})}, {"rerank_model", strings({"m", "m"})}});
  auto merged = merge_search_evidence({rows}, {"rerank"}, false, channel_lookup(channels(tenant)));
  ASSERT_OK(merged);
  const auto& out = merged->front();
  EXPECT_EQ(names(out), (std::vector<std::string>{"_row_id", "retrieved_by", "annotated_by",
                                                  "rerank_score", "rerank_model"}));
  EXPECT_EQ(out.column(3).null_count(), 2) << "the missing column is null";
  EXPECT_EQ(out.column(4).bytes(0), "m");

  // Another tenant does not see the channel.
  auto other = merge_search_evidence({rows}, {"rerank"}, false,
                                     channel_lookup(channels(TenantId::random())));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "Channel assembly error: channel 'rerank': not registered");

  const catalog::EvidenceChannel vector{"vector", 1, {{"similarity", T::Float32}}};
  const auto fields = evidence_output_fields({vector});
  auto base = batch({{"_row_id", strings({"a", "b"})}});
  struct Case {
    const char* what;
    std::vector<ChannelContribution> contributions;
    std::string error;
  } const cases[] = {
      {"twice",
       {{"vector", {floats({1, 2})}}, {"bm25", {}}, {"vector", {floats({1, 2})}}},
       "channel 'vector': duplicate contribution on batch 3"},
      {"not participating",
       {{"bm25", {floats({1, 2})}}},
       "batch 3: contribution for channel 'bm25' is not in the participating set"},
      {"column count",
       {{"vector", {}}},
       "batch 3: channel 'vector' contribution has 0 columns, expected 1"},
      {"short and mistyped",
       {{"vector", {longs({1})}}},
       "batch 3: channel 'vector' column 'similarity' has 1 rows, expected 2"},
      {"mistyped",
       {{"vector", {longs({1, 2})}}},
       "batch 3: channel 'vector' column 'similarity' has dtype Int64, expected Float32 (column "
       "index 0)"},
  };
  for (const Case& c : cases) {
    auto r = merge_channel_batch(base, {vector}, fields, {"vector"}, {}, c.contributions, 3);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), "Channel assembly error: " + c.error) << c.what;
  }
}

}  // namespace
}  // namespace tavro::index
