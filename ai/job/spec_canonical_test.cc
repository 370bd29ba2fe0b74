#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "ai/job/spec_canonical.h"
#include "ai/job/testing/golden_specs.h"

namespace tavro::job {
namespace {

TrainingSpec fine_tune(CachePolicy cache) {
  FineTune f;
  f.source = "docs";
  f.columns = {"title", "body"};
  f.task = ModelTask::TextEmbedding;
  f.common.base_model = "acme/base";
  f.common.config = testing::full_fine_tune_config();
  f.common.world_size = 2;
  f.common.cache = cache;
  return TrainingSpec{std::move(f)};
}

TrainingSpec graph_fine_tune() {
  GraphFineTune g;
  g.sources = {"nodes", "id", "text", GraphEdgeSource{"edges", "src", "dst"},
               EdgeProvenance::Similarity};
  g.sample_config = {4, 2, 1.0, 0.5, 1, 2, 3, 9};
  g.common.base_model = "acme/base";
  g.common.config = testing::minimal_fine_tune_config();
  return TrainingSpec{std::move(g)};
}

std::vector<std::string> top_keys(const std::string& text) {
  std::vector<std::string> keys;
  const auto tree = store::json::parse(text);
  for (const auto& m : tree->members) keys.push_back(m.key);
  return keys;
}

TEST(SpecCanonical, OneTextPerSpecWithoutItsCachePolicy) {
  auto a = canonicalise_fine_tune_spec(fine_tune(CachePolicy::Use));
  auto b = canonicalise_fine_tune_spec(fine_tune(CachePolicy::Bypass));
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(top_keys(*a), (std::vector<std::string>{"base_model", "columns", "config", "kind",
                                                    "method", "source", "task", "world_size"}));
  EXPECT_EQ(a->find(' '), std::string::npos);
  EXPECT_EQ(a->find("\"cache\""), std::string::npos);

  auto other = fine_tune(CachePolicy::Use);
  std::get<FineTune>(other.value).common.config.seed = 8;
  EXPECT_NE(*canonicalise_fine_tune_spec(other), *a);

  // Read back: the same spec, the cache policy the record's default.
  auto back = decode_spec_canonical(*a, 2);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  auto expected = fine_tune(CachePolicy::Use);
  std::get<FineTune>(expected.value).common.cache = TrainingCommon{}.cache;
  EXPECT_EQ(*back, expected);

  auto graph = canonicalise_fine_tune_spec(graph_fine_tune());
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(top_keys(*graph), (std::vector<std::string>{"base_model", "config", "kind",
                                                        "sample_config", "sources", "world_size"}));
  auto graph_back = decode_spec_canonical(*graph, 2);
  ASSERT_TRUE(graph_back.has_value()) << graph_back.error().display();
  EXPECT_EQ(*graph_back, graph_fine_tune());
}

TEST(SpecCanonical, ReadingRefusals) {
  const std::string text = *canonicalise_fine_tune_spec(fine_tune(CachePolicy::Use));
  // Another version is refused before the text is looked at.
  for (const std::string& t : {text, std::string("not json")}) {
    auto v3 = decode_spec_canonical(t, 3);
    ASSERT_FALSE(v3.has_value());
    EXPECT_EQ(v3.error().display(),
              "Fine-tune error: fine-tuned model's spec_canonical is encoded under schema version "
              "3, but this build only encodes/decodes version 2");
  }
  EXPECT_TRUE(decode_spec_canonical(text + "\n", 2).has_value());
  auto trailing = decode_spec_canonical(text + "x", 2);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().display().starts_with(
      "Fine-tune error: undeserialisable fine-tune spec_canonical: trailing characters"))
      << trailing.error().display();

  // Keys in another order and an unknown key read the same spec.
  auto tree = *store::json::parse(text);
  std::reverse(tree.members.begin(), tree.members.end());
  tree.members.push_back({"extra", store::json::Value{}});
  auto reordered = decode_spec_canonical(compact_json_text(tree), 2);
  ASSERT_TRUE(reordered.has_value()) << reordered.error().display();
  EXPECT_EQ(*reordered, *decode_spec_canonical(text, 2));

  struct Case {
    std::string name;
    std::function<void(store::json::Value&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"no world_size",
       [](auto& v) { std::erase_if(v.members, [](auto& m) { return m.key == "world_size"; }); },
       "missing field `world_size`"},
      {"world_size twice",
       [](auto& v) {
         store::json::Value one;
         one.kind = store::json::Value::Kind::Unsigned;
         one.unsigned_value = 1;
         v.members.push_back({"world_size", one});
       },
       "duplicate field `world_size`"},
      {"another kind",
       [](auto& v) {
         for (auto& m : v.members)
           if (m.key == "kind") m.value.text = "context_predictor";
       },
       "unknown variant `context_predictor`"},
  };
  for (const auto& c : cases) {
    auto t = *store::json::parse(text);
    c.change(t);
    auto got = decode_spec_canonical(compact_json_text(t), 2);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().display().find(c.expected), std::string::npos)
        << c.name << ": " << got.error().display();
  }
}

TEST(SpecCanonical, CanonicalValueOrdersEveryObject) {
  auto v = store::json::parse(R"({"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":0},"B":true})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact_json_text(canonical_json_value(*v)),
            R"({"B":true,"a":{"c":0,"d":[3,{"y":2,"z":1}]},"b":1})");
}

}  // namespace
}  // namespace tavro::job
