// What the store knows of a table's index without loading it.

#include "db/store/read/table_index.h"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

TEST(TableIndexWidthTest, OnlyAPositiveRecordedWidthIsTaken) {
  struct Case {
    std::optional<std::int32_t> dimensions;
    std::optional<std::uint32_t> width;
  } const cases[] = {
      {384, 384u}, {1, 1u}, {0, std::nullopt}, {-3, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    catalog::ResultTableRow row;
    row.dimensions = c.dimensions;
    EXPECT_EQ(recorded_vector_width(row), c.width) << c.dimensions.value_or(-999);
  }
}

TEST(TableIndexWidthTest, ASharedRowIdSetCollapsesDuplicates) {
  const std::vector<std::string> ids = {"a", "b", "a", "", "b"};
  auto set = collect_into_shared_set(ids);
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set->contains(std::string_view("")));
  EXPECT_FALSE(set->contains(std::string_view("c")));
}

}  // namespace
}  // namespace tavro::store
