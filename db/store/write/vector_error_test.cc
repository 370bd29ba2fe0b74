// The texts of failed vector checks, labelled and not.

#include "db/store/write/vector_error.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/store/write/batch_order_check.h"

namespace tavro::store {
namespace {

TEST(VectorError, TextsOfEveryVariant) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    VectorError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {{VectorError::NonFinite{2, -nan, std::nullopt}},
       "Schema error: table \"query\" column \"query\": expected finite f32 components, got "
       "component 2 is NaN"},
      {{VectorError::DimensionMismatch{4, 3, std::nullopt}},
       "Schema error: table \"query\" column \"query\": expected 4 dimensions, got 3 dimensions"},
      {{VectorError::NonFinite{0, -inf, "docs"}},
       "incompatible docs.vector format: found component 0 is -inf, this build supports finite f32 "
       "components"},
      {{VectorError::NonFinite{1, inf, ""}},
       "incompatible .vector format: found component 1 is inf, this build supports finite f32 "
       "components"},
      {{VectorError::DimensionMismatch{4, 3, "docs"}},
       "incompatible docs.vector format: found 3 dimensions, this build supports 4 dimensions"},
      {{VectorError::LabelledDimensionMismatch{384, 768, "segment 7"}},
       "incompatible segment 7.vector format: found 768 dimensions, this build supports 384 "
       "dimensions"},
  };
  for (auto& c : cases) EXPECT_EQ(std::move(c.error).into_store_error().display(), c.text);
}

arrow::RecordBatch column_of(const arrow::DataTypePtr& type, std::vector<std::uint64_t> values) {
  std::vector<std::optional<std::uint64_t>> v(values.begin(), values.end());
  auto col =
      type->id() == arrow::TypeId::UInt64
          ? arrow::make_array<std::uint64_t>(type, v).value()
          : arrow::cast(arrow::make_array<std::uint64_t>(arrow::uint64(), v).value(), type).value();
  return arrow::RecordBatch::make(arrow::schema({arrow::field("k", type)}), {col}).value();
}

TEST(BatchOrderCheck, FallingValuesOfTheOrderColumn) {
  EXPECT_TRUE(check_batch_order(column_of(arrow::uint64(), {1, 2, 2, 5}), "k"));
  auto bad = check_batch_order(column_of(arrow::uint64(), {1, 3, 3, 2}), "k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with(
      "training set Batches input: column 'k' is not sorted ascending within a batch (3 then 2)"))
      << bad.error().display();
  // Another type, another column, or no column named: unchecked.
  EXPECT_TRUE(check_batch_order(column_of(arrow::int64(), {3, 1}), "k"));
  EXPECT_TRUE(check_batch_order(column_of(arrow::uint64(), {3, 1}), "other"));
  EXPECT_TRUE(check_batch_order(column_of(arrow::uint64(), {3, 1}), std::nullopt));
}

}  // namespace
}  // namespace tavro::store
