// The segment builder's cuts, order, failures and back-pressure, and the
// embedding batches it is fed from.

#include "db/store/write/segment_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "db/store/testing/store_test_env.h"
#include "db/store/write/embedding_batch.h"

namespace tavro::store {
namespace {

std::pair<std::vector<std::string>, std::vector<std::vector<float>>> rows(int from, int n,
                                                                          std::size_t width = 2) {
  std::pair<std::vector<std::string>, std::vector<std::vector<float>>> out;
  for (int i = from; i < from + n; ++i) {
    out.first.push_back(fmt::format("r{}", i));
    out.second.emplace_back(width, static_cast<float>(i));
  }
  return out;
}

TEST(SegmentBuilder, CutsFixedSegmentsInOrder) {
  SegmentBuilder b(2, {}, config::StoragePrecision::F32, 4);
  for (int from : {0, 3, 6}) {
    auto [ids, vecs] = rows(from, 3);
    ASSERT_TRUE(b.push(std::move(ids), std::move(vecs)));
  }
  auto done = b.finish();
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(done->segments.size(), 3u);
  EXPECT_EQ(done->segments[0].row_ids, (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
  EXPECT_EQ(done->segments[1].row_ids, (std::vector<std::string>{"r4", "r5", "r6", "r7"}));
  EXPECT_EQ(done->segments[2].row_ids, (std::vector<std::string>{"r8"}));

  SegmentBuilder empty(2, {}, config::StoragePrecision::F32, 4);
  auto none = empty.finish();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->segments.empty());
  EXPECT_EQ(none->build_time.count(), 0);
}

TEST(SegmentBuilder, RefusalsAndFailedBuilds) {
  SegmentBuilder b(2, {}, config::StoragePrecision::F32, 4);
  auto [ids, vecs] = rows(0, 5);
  vecs.pop_back();
  auto r = b.push(std::move(ids), std::move(vecs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "segment builder: 5 row ids for 4 vectors");

  // A vector of the wrong width fails its build; finish reports it.
  auto [ids2, vecs2] = rows(0, 6);
  vecs2[5].push_back(1.0f);
  ASSERT_TRUE(b.push(std::move(ids2), std::move(vecs2)));
  auto done = b.finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Vector dimension mismatch: expected 2, got 3");
}

TEST(SegmentBuilder, AFullSlotHoldsTheNextCut) {
  std::atomic<int> running{0}, most{0};
  SegmentIndexBuild slow = [&](SegmentRows r, std::uint64_t, const config::AnnIndexConfig&,
                               config::StoragePrecision p) -> Result<BuiltSegment> {
    most = std::max(most.load(), ++running);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --running;
    BuiltSegment s;
    s.precision = p;
    s.row_count = r.row_ids.size();
    return s;
  };
  SegmentBuilder b(2, {}, config::StoragePrecision::F32, 2, slow, 1);
  auto [ids, vecs] = rows(0, 8);
  ASSERT_TRUE(b.push(std::move(ids), std::move(vecs)));
  auto done = b.finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->segments.size(), 4u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(done->build_time, std::chrono::milliseconds(200));
}

TEST(EmbeddingBatch, KeepsOnlyOkRowsOfInferenceOutput) {
  auto batch = testing::inference_batch(0, 10);
  auto out = embedding_rows_from_inference(batch);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->batch.num_rows(), 8);
  EXPECT_TRUE(out->batch.schema()->equals(*embedding_table_schema(3)));
  EXPECT_EQ(out->row_ids.front(), "r1");
  EXPECT_EQ(out->vectors.front(), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(out->batch.column(4).null_count(), 8);

  // A status column of another text type is no status column.
  auto large = arrow::cast(batch.column_by_name("_status"), arrow::large_utf8()).value();
  auto cols = batch.columns();
  cols[3] = large;
  auto fields = batch.schema()->fields();
  fields[3] = arrow::field("_status", arrow::large_utf8());
  auto other = arrow::RecordBatch::make(std::make_shared<arrow::Schema>(fields), cols).value();
  auto refused = embedding_rows_from_inference(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Inference error: Missing _status column");

  // Pairs of the wrong width name the first offending row; none is built.
  std::vector<EmbeddingPair> pairs = {{"a", {1, 2, 3}}, {"b", {1, 2}}, {"c", {1, 2, 3, 4}}};
  auto wrong =
      embedding_batch_from_vectors(embedding_table_schema(3), "src", std::nullopt, pairs, 3);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().display().ends_with("got row 'b' has width 2"))
      << wrong.error().display();
}

}  // namespace
}  // namespace tavro::store
