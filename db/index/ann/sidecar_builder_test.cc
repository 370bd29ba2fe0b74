#include "db/index/ann/sidecar_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/index/ann/binarize.h"
#include "tests/support/assert_ok.h"

namespace tavro::index {
namespace {

using config::StoragePrecision;

TEST(SidecarBuilderTest, MediansAreTakenInTotalOrderOverTheSample) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(median_thresholds(std::vector<float>{1.0f, 3.0f}, 1), std::vector<float>{2.0f});
  EXPECT_EQ(median_thresholds(std::vector<float>{5.0f, -1.0f, 2.0f}, 1), std::vector<float>{2.0f});
  // +NaN sorts after every number, −NaN before.
  EXPECT_EQ(median_thresholds(std::vector<float>{nan, 1.0f, 0.0f}, 1), std::vector<float>{1.0f});
  EXPECT_EQ(median_thresholds(std::vector<float>{-nan, 1.0f, 0.0f}, 1), std::vector<float>{0.0f});
  EXPECT_TRUE(median_thresholds(std::vector<float>{}, 0).empty());
  // Only the first 100000 rows are sampled.
  std::vector<float> rows(kThresholdSample + 1, 0.0f);
  rows.back() = 1e9f;
  for (std::size_t i = 0; i < kThresholdSample / 2; ++i) rows[i] = 1.0f;
  EXPECT_EQ(median_thresholds(rows, 1), std::vector<float>{0.5f});
}

TEST(SidecarBuilderTest, BitsPackLeastSignificantFirst) {
  std::vector<float> v(10, 0.0f), t(10, 0.5f);
  v[0] = v[8] = v[9] = 1.0f;
  v[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(binarize(v, t), (std::vector<std::uint8_t>{0x01, 0x03}));
  EXPECT_EQ(binarize(v, std::vector<float>(8, 0.5f)), (std::vector<std::uint8_t>{0x01, 0x00}));
}

TEST(SidecarBuilderTest, PushesAndWhatAFinishedSegmentKeeps) {
  auto b = AnnSidecarBuilder::create(4, {}, StoragePrecision::Int8);
  ASSERT_OK(b);
  ASSERT_OK(b->push("a", std::vector<float>{1, 2, 3, 4}));
  auto refused = b->push("x", std::vector<float>{1, 2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Vector dimension mismatch: expected 4, got 3");
  ASSERT_OK(b->push("b", std::vector<float>{4, 3, 2, 1}));
  auto s = std::move(*b).finish();
  ASSERT_OK(s);
  EXPECT_EQ(s->row_keys.at("b"), 1u);  // the refused push took no key
  ASSERT_TRUE(s->exact_vectors);
  EXPECT_EQ(s->exact_vectors->size(), 8u);

  auto f32 = AnnSidecarBuilder::create(4, {}, StoragePrecision::F32);
  ASSERT_OK(f32->push("a", std::vector<float>{1, 2, 3, 4}));
  auto plain = std::move(*f32).finish();
  ASSERT_OK(plain);
  EXPECT_FALSE(plain->exact_vectors);

  auto empty = AnnSidecarBuilder::create(4, {}, StoragePrecision::Binary);
  auto none = std::move(*empty).finish();
  ASSERT_OK(none);
  EXPECT_FALSE(none->thresholds);
  ASSERT_TRUE(none->exact_vectors);
  EXPECT_TRUE(none->exact_vectors->empty());

  // One binary row: the thresholds are its values, so it packs to zeros.
  auto one = AnnSidecarBuilder::create(3, {}, StoragePrecision::Binary);
  ASSERT_OK(one->push("a", std::vector<float>{0.5f, -2.0f, 7.0f}));
  auto single = std::move(*one).finish();
  ASSERT_OK(single);
  EXPECT_EQ(*single->thresholds, (std::vector<float>{0.5f, -2.0f, 7.0f}));
  EXPECT_EQ(single->threshold_kind, BinaryThresholdKind::Median);
}

}  // namespace
}  // namespace tavro::index
