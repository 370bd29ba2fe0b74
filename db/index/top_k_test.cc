#include "db/index/top_k.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/arrow/arrow.h"

namespace tavro::db {
namespace {

std::vector<std::string> ids_of(TopK top) {
  std::vector<std::string> ids;
  for (auto& r : std::move(top).into_sorted()) ids.push_back(r.id);
  return ids;
}

TEST(TopK, KeepsTheBestRowsAndBreaksTiesById) {
  TopK top(3);
  for (auto [id, score] :
       {std::pair{"a", 0.5f}, {"b", 0.1f}, {"c", 0.5f}, {"d", 0.1f}, {"e", 0.5f}}) {
    top.push({id, score});
  }
  EXPECT_EQ(ids_of(std::move(top)), (std::vector<std::string>{"b", "d", "a"}));
}

TEST(TopK, BoundsAndPrefixOrder) {
  TopK none(0);
  for (int i = 0; i < 10; ++i) none.push({"x", 0.0f});
  EXPECT_TRUE(ids_of(std::move(none)).empty());

  TopK few(5);
  few.push({"ab", 0.2f});
  few.push({"a", 0.2f});
  few.push({"z", 0.1f});
  EXPECT_EQ(ids_of(std::move(few)), (std::vector<std::string>{"z", "a", "ab"}));

  // A row equal to the worst kept row in score and id does not replace it.
  TopK same(1);
  same.push({"a", 0.3f});
  same.push({"a", 0.3f});
  EXPECT_EQ(same.size(), 1u);
}

TEST(VectorColumnWidth, NamesTheColumnAndWhatWasFound) {
  using namespace tavro::arrow;
  auto item = field("item", float32(), false);
  struct Case {
    std::vector<FieldPtr> fields;
    std::optional<std::int32_t> width;
    const char* found;
    const char* supported;
  };
  const Case cases[] = {
      {{field("id", utf8()), field("vector", fixed_size_list(item, 384))}, 384, "", ""},
      {{field("id", utf8())}, std::nullopt, "missing", "FixedSizeList<Float32>"},
      {{field("Vector", fixed_size_list(item, 4))},
       std::nullopt,
       "missing",
       "FixedSizeList<Float32>"},
      {{field("vector", list(item))}, std::nullopt, nullptr, "FixedSizeList<Float32>"},
      {{field("vector", fixed_size_list(item, 0))},
       std::nullopt,
       "0",
       "a positive FixedSizeList width"},
  };
  for (const auto& c : cases) {
    Schema schema(c.fields);
    auto width = vector_column_width(schema, "docs");
    if (c.width) {
      EXPECT_EQ(width, *c.width);
      continue;
    }
    ASSERT_FALSE(width);
    const auto* e = width.error().as<TavroError::IncompatibleFormat>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->artifact, "docs.vector");
    EXPECT_EQ(e->found, c.found ? std::string(c.found) : schema.field(0)->type()->to_string());
    EXPECT_EQ(e->supported, c.supported);
  }
}

TEST(PlacedSearchCounters, LookupKnowsExactlyTheTenLabels) {
  auto before = placed_search_failures("torn").value();
  count_placed_search_failure(PlacedSearchFailure::Torn);
  EXPECT_EQ(placed_search_failures("torn"), before + 1);
  for (auto l : {"deadline", "unreachable", "refused", "torn", "transport", "malformed",
                 "caller_fault", "retry_ok", "local_load", "unavailable"}) {
    EXPECT_TRUE(placed_search_failures(l).has_value()) << l;
  }
  for (auto l : {"TORN", "Deadline", "", "other"})
    EXPECT_FALSE(placed_search_failures(l).has_value()) << l;
  EXPECT_EQ(label(PlacedSearchFailure::CallerFault), "caller_fault");

  auto ring = placement_ring_empty_total();
  count_placement_ring_empty();
  EXPECT_EQ(placement_ring_empty_total(), ring + 1);
}

}  // namespace
}  // namespace tavro::db
