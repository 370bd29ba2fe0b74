#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ai/fine_tune/list_steps.h"

namespace tavro::fine_tune {
namespace {

TEST(MatryoshkaNarrow, FirstEntriesOfTheEmbeddingDimension) {
  const at::Tensor a = at::arange(2 * 768, at::kFloat).reshape({2, 768});
  const at::Tensor b = at::arange(3 * 768, at::kFloat).reshape({3, 768});
  auto narrowed = matryoshka_narrow({a, b}, 256);
  ASSERT_TRUE(narrowed.has_value());
  ASSERT_EQ(narrowed->size(), 2u);
  EXPECT_EQ((*narrowed)[1].sizes(), (at::IntArrayRef{3, 256}));
  EXPECT_TRUE(at::equal((*narrowed)[1], b.slice(1, 0, 256)));
  auto wide = matryoshka_narrow({a}, 1024);
  ASSERT_FALSE(wide.has_value());
  EXPECT_TRUE(wide.error().display().starts_with("Fine-tune error: matryoshka narrow: "))
      << wide.error().display();
  EXPECT_FALSE(matryoshka_narrow({at::zeros({4})}, 2).has_value());  // rank below 2
  EXPECT_TRUE(matryoshka_narrow({}, 8)->empty());
}

TEST(ResumeOptimizerMoments, InNameOrderSharedWithTheMap) {
  std::map<std::string, MomentPair> moments;
  for (const char* n : {"p0", "p1", "p3", "p4"}) moments[n] = {at::zeros({1}), at::ones({1})};
  auto missing = resume_optimizer_moments({"p0", "p1", "p2", "p3", "p4"}, moments);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "Fine-tune error: resume: optimizer moment for parameter 'p2' missing from the "
            "checkpoint — cannot restore its trajectory by name");
  auto found = resume_optimizer_moments({"p4", "p0"}, moments);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE((*found)[0].first.is_same(moments["p4"].first));
  EXPECT_TRUE(resume_optimizer_moments({}, moments)->empty());
}

}  // namespace
}  // namespace tavro::fine_tune
