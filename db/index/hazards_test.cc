// A score that is not a number never pushes a real hit out of the best k.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "db/index/top_k.h"

namespace tavro::db {
namespace {

TEST(SearchHazards, BestKRanksNaNWorst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  TopK one(1);
  one.push({"b", 0.1f});
  one.push({"a", nan});
  auto kept = std::move(one).into_sorted();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "b");

  // NaN rows fill free places after every real score, ordered by id.
  TopK three(3);
  for (auto [id, score] :
       {std::pair{"n2", nan}, {"x", 0.5f}, {"n1", nan}, {"y", 0.2f}, {"z", 0.9f}}) {
    three.push({id, score});
  }
  std::vector<std::string> ids;
  for (auto& r : std::move(three).into_sorted()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"y", "x", "z"}));

  TopK four(4);
  for (auto [id, score] : {std::pair{"n2", nan}, {"x", 0.5f}, {"n1", nan}}) four.push({id, score});
  ids.clear();
  for (auto& r : std::move(four).into_sorted()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "n1", "n2"}));
}

}  // namespace
}  // namespace tavro::db
