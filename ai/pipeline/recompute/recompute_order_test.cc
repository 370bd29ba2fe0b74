// The order of a cascade over the edges a dependents walk returns: inputs
// before their dependents, ties among names freed together by bytes, a
// name freed later never ahead of one freed earlier, and a loop refused.

#include "ai/pipeline/recompute/recompute_order.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavro::pipeline::recompute {
namespace {

using Edges = std::vector<store::DependentEdge>;
using Names = std::vector<std::string>;

store::DependentEdge edge(std::string input, std::string dependent) {
  return {std::move(input), std::move(dependent), store::AnchorKind::ResultDigest};
}

TEST(RecomputeOrderTest, InputsComeFirstAndTiesFallByBytes) {
  struct Case {
    const char* name;
    Edges edges;  // in walk order
    Names want;
  };
  const Case cases[] = {
      {"no dependents", {}, {"R"}},
      {"diamond",
       {edge("R", "A"), edge("A", "C"), edge("R", "B"), edge("B", "C")},
       {"R", "A", "B", "C"}},
      // y and z are freed together; a, freed later by y, stays behind z.
      {"later frees queue behind",
       {edge("R", "z"), edge("R", "y"), edge("y", "a")},
       {"R", "y", "z", "a"}},
      // "b" was created first and walked first; bytes decide, not age.
      {"bytes over creation", {edge("R", "b"), edge("R", "a")}, {"R", "a", "b"}},
      {"upper case before lower", {edge("R", "a"), edge("R", "Z")}, {"R", "Z", "a"}},
      {"a prefix first", {edge("R", "b"), edge("R", "ab")}, {"R", "ab", "b"}},
      // Two anchors naming the same input: released after both, placed once.
      {"an input recorded twice",
       {edge("R", "A"), edge("R", "A"), edge("A", "B")},
       {"R", "A", "B"}},
      {"waits for every input",
       {edge("R", "A"), edge("A", "B"), edge("R", "C"), edge("C", "D"), edge("D", "B")},
       {"R", "A", "C", "D", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = order_dependents("R", c.edges);
    ASSERT_TRUE(order) << order.error().display();
    EXPECT_EQ(*order, c.want) << fmt::format("{}", *order);
  }
}

TEST(RecomputeOrderTest, ALoopIsRefusedAtTheSmallestNameLeft) {
  // A walk refuses a loop through its path itself; the order refuses any
  // loop it is handed too, naming the smallest table that never got ready.
  auto order = order_dependents("R", {edge("R", "m"), edge("m", "k"), edge("k", "m")});
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().kind(), TavroError::Kind::DependencyCycle);
  EXPECT_EQ(order.error().display(), "dependency cycle in derives-from lineage at table `k`");
}

}  // namespace
}  // namespace tavro::pipeline::recompute
