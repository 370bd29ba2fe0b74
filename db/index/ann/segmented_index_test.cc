// Searching a table version's segments as one index: recall at scale per
// precision, the merge of members, and the filters that must never let a
// masked or unadmitted row through.

#include "db/index/ann/segmented_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "db/index/ann/sidecar_builder.h"
#include "db/index/testing/clustered_vectors.h"
#include "numerics/cosine_distance.h"
#include "tests/support/assert_ok.h"

namespace tavro::index {
namespace {

using config::StoragePrecision;

std::shared_ptr<const AnnSidecar> build(const testing::Clustered& data, std::size_t from,
                                        std::size_t to, StoragePrecision p,
                                        const std::vector<std::size_t>& nan_rows = {}) {
  auto b = AnnSidecarBuilder::create(data.dims, {}, p);
  EXPECT_OK(b);
  for (std::size_t i = from; i < to; ++i) {
    std::vector<float> v(data.row(i).begin(), data.row(i).end());
    if (std::find(nan_rows.begin(), nan_rows.end(), i) != nan_rows.end())
      v[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_OK(b->push(testing::row_name(i), v));
  }
  auto s = std::move(*b).finish();
  EXPECT_OK(s);
  return std::make_shared<const AnnSidecar>(std::move(*s));
}

std::shared_ptr<const SegmentedIndex> one_set(std::vector<SegmentedIndex::Member> members,
                                              DeletionMask mask = nullptr) {
  auto set = SegmentedIndex::create(std::move(members), std::move(mask));
  EXPECT_OK(set);
  return set ? *set : nullptr;
}

AdmittedSet admitted(std::initializer_list<std::string> ids) {
  auto set = std::make_shared<store::KeyedStringSet>(0, store::KeyedHash::fresh());
  for (const auto& id : ids) set->insert(id);
  return set;
}

TEST(SegmentedIndexRecallTest, EachPrecisionFindsTheNearestRows) {
  const auto data = testing::clustered_vectors(10000, 64, 50, 100, 1.0f);
  struct Case {
    StoragePrecision precision;
    double recall;
  } const cases[] = {{StoragePrecision::F32, 0.95},
                     {StoragePrecision::F16, 0.95},
                     {StoragePrecision::Int8, 0.93},
                     {StoragePrecision::Binary, 0.85}};
  std::vector<std::vector<std::size_t>> truth;
  for (std::size_t q = 0; q < 50; ++q) truth.push_back(testing::exact_neighbours(data, q, 10));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(config::as_str(c.precision)));
    // Two segments, as a table with a version on top of its first write.
    auto set = one_set(
        {{0, 0, build(data, 0, 6000, c.precision)}, {1, 1, build(data, 6000, 10000, c.precision)}});
    std::size_t found = 0;
    for (std::size_t q = 0; q < 50; ++q) {
      auto hits = set->search(data.query(q), 10, 4, nullptr);
      ASSERT_OK(hits);
      ASSERT_EQ(hits->size(), 10u);
      std::set<std::string> got;
      for (const auto& h : *hits) got.insert(h.id);
      for (std::size_t i : truth[q]) found += got.contains(testing::row_name(i));
      if (c.precision != StoragePrecision::F32) {
        // Quantised answers carry the exact distances.
        const std::size_t at = std::stoul(hits->front().id.substr(1));
        EXPECT_FLOAT_EQ(hits->front().score,
                        numerics::cosine_distance(data.query(q), data.row(at)));
      }
    }
    const double recall = static_cast<double>(found) / (50.0 * 10.0);
    RecordProperty(std::string("recall_") + std::string(config::as_str(c.precision)),
                   std::to_string(recall));
    EXPECT_GE(recall, c.recall);
  }
}

TEST(SegmentedIndexTest, FiltersNeverLetAMaskedOrUnadmittedRowThrough) {
  const auto data = testing::clustered_vectors(3000, 16, 20, 8);
  for (StoragePrecision p :
       {StoragePrecision::F32, StoragePrecision::Int8, StoragePrecision::Binary}) {
    SCOPED_TRACE(std::string(config::as_str(p)));
    auto mask = std::make_shared<store::DeletionMaskSet>();
    std::mt19937_64 rng(3);
    std::set<std::string> dead;
    for (std::size_t i = 0; i < 3000; i += 3) {
      // Dead through version 1: hidden in both segments (versions 0 and 1).
      mask->record(testing::row_name(i), 1);
      dead.insert(testing::row_name(i));
    }
    auto set = one_set({{0, 0, build(data, 0, 2000, p)}, {1, 1, build(data, 2000, 3000, p)}}, mask);
    auto allowed = std::make_shared<store::KeyedStringSet>(0, store::KeyedHash::fresh());
    for (std::size_t i = 0; i < 3000; ++i)
      if (rng() % 4 == 0) allowed->insert(testing::row_name(i));
    for (std::size_t q = 0; q < 20; ++q) {
      for (const AdmittedSet& a : {AdmittedSet{}, AdmittedSet{allowed}}) {
        auto hits = set->search(data.query(q), 25, 4, a);
        ASSERT_OK(hits);
        EXPECT_EQ(hits->size(), 25u);
        for (const auto& h : *hits) {
          EXPECT_FALSE(dead.contains(h.id)) << h.id;
          if (a) {
            EXPECT_TRUE(a->contains(h.id)) << h.id;
          }
        }
      }
    }
    auto none = set->search(data.query(0), 10, 4, admitted({}));
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST(SegmentedIndexTest, MembersMergeWithEachRowOnceAtItsBestDistance) {
  const auto data = testing::clustered_vectors(200, 8, 1, 4);
  // Both members hold rows 0..99; the second also 100..199.
  auto set = one_set({{3, 0, build(data, 0, 100, StoragePrecision::F32)},
                      {1, 0, build(data, 0, 200, StoragePrecision::F32)}});
  auto hits = set->search(data.query(0), 200, 1, nullptr);
  ASSERT_OK(hits);
  EXPECT_EQ(hits->size(), 200u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    EXPECT_TRUE(ids.insert((*hits)[i].id).second) << (*hits)[i].id;
    if (i) {
      EXPECT_FALSE(hit_before((*hits)[i], (*hits)[i - 1]));
    }
  }
  // The merge itself: equal distances go to the lower segment; ties of
  // distance order by row id bytes.
  auto merged = merge_segment_hits(
      {{3, {{"a", 0.2f}, {"b", 0.1f}}}, {1, {{"a", 0.1f}}}, {2, {{"ab", 0.1f}}}}, 10);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].row.id, "a");
  EXPECT_EQ(merged[0].segment_id, 1);
  EXPECT_EQ(merged[1].row.id, "ab");
  EXPECT_EQ(merged[2].row.id, "b");
  EXPECT_TRUE(merge_segment_hits({{1, {{"a", 0.1f}}}}, 0).empty());
}

TEST(SegmentedIndexTest, FewAdmittedRowsAreScoredExactly) {
  const auto data = testing::clustered_vectors(10001, 8, 1, 4);
  auto seg = build(data, 0, 10001, StoragePrecision::Int8);
  const ExactSource own = [&](std::string_view id) { return seg->get_exact(id); };
  auto all = std::make_shared<store::KeyedStringSet>(0, store::KeyedHash::fresh());
  for (std::size_t i = 0; i < 10000; ++i) all->insert(testing::row_name(i));
  auto exact = search_segment(0, *seg, data.query(0), 5, false, own, RowFilter{all, nullptr, 0});
  ASSERT_OK(exact);
  ASSERT_EQ(exact->size(), 5u);
  for (const auto& h : *exact)
    EXPECT_EQ(h.score,
              numerics::cosine_distance(data.query(0), data.row(std::stoul(h.id.substr(1)))));
  // One more admitted row: the filtered index search, with its quantised
  // distances.
  all->insert(testing::row_name(10000));
  auto ann = search_segment(0, *seg, data.query(0), 5, false, own, RowFilter{all, nullptr, 0});
  ASSERT_OK(ann);
  bool differs = false;
  for (const auto& h : *ann)
    differs |=
        h.score != numerics::cosine_distance(data.query(0), data.row(std::stoul(h.id.substr(1))));
  EXPECT_TRUE(differs);
}

TEST(SegmentedIndexTest, RefusalsOfTheSet) {
  const auto data = testing::clustered_vectors(50, 8, 1, 4);
  auto mixed = SegmentedIndex::create({{0, 0, build(data, 0, 25, StoragePrecision::F32)},
                                       {7, 0, build(data, 25, 50, StoragePrecision::Int8)}},
                                      nullptr);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().display(),
            "SegmentedIndex: segment 7 loaded at Int8 but the set is F32 — mixed-precision segment "
            "sets are unsearchable (distances are not comparable)");
  auto empty = SegmentedIndex::create({}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "SegmentedIndex requires at least one segment");

  auto set = one_set({{4, 0, build(data, 0, 50, StoragePrecision::F32)}});
  const std::vector<float> narrow(7, 1.0f);
  auto zero = set->search(narrow, 0, 4, nullptr);
  ASSERT_OK(zero);
  EXPECT_TRUE(zero->empty());
  auto wrong = set->search(narrow, 3, 4, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "incompatible segment 4.vector format: found 7 dimensions, this build supports 8 "
            "dimensions");
}

TEST(SegmentedIndexTest, AStoredNonFiniteVectorFailsEverySearchThatCouldReturnIt) {
  const auto data = testing::clustered_vectors(300, 8, 1, 4);
  for (StoragePrecision p : {StoragePrecision::F32, StoragePrecision::F16}) {
    SCOPED_TRACE(std::string(config::as_str(p)));
    auto set = one_set({{2, 0, build(data, 0, 300, p, {17})}});
    auto hits = set->search(data.query(0), 5, 4, nullptr);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().display(),
              "segment 2: row 'r17' has a non-finite distance (NaN) — the index or its stored "
              "vectors are corrupt; a distance is the merge's sort key and the user-visible "
              "similarity, so it is refused rather than ranked");
    auto others = std::make_shared<store::KeyedStringSet>(0, store::KeyedHash::fresh());
    for (std::size_t i = 0; i < 300; ++i)
      if (i != 17) others->insert(testing::row_name(i));
    auto without = set->search(data.query(0), 5, 4, others);
    ASSERT_OK(without);
    EXPECT_EQ(without->size(), 5u);
  }
}

}  // namespace
}  // namespace tavro::index
