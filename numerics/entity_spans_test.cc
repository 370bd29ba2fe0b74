#include "numerics/entity_spans.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/retrieval_metrics.h"

namespace tavro::numerics {
namespace {

// Labels: 0 O, 1 B-PER, 2 I-PER, 3 B-LOC, 4 I-LOC (index 5 is unnamed).
const std::map<std::uint32_t, std::string> kLabels = {
    {0, "O"}, {1, "B-PER"}, {2, "I-PER"}, {3, "B-LOC"}, {4, "I-LOC"}};

// A logits row that picks `label` (of six) with the given margin.
std::vector<float> pick(std::uint32_t label, float margin = 2) {
  std::vector<float> row(6, 0);
  row[label] = margin;
  return row;
}

struct Token {
  std::vector<float> logits;
  std::pair<std::uint64_t, std::uint64_t> offsets;
  std::int32_t mask = 1;
};

NumericsResult<std::vector<Entity>> decode(
    const std::vector<Token>& tokens, std::string_view text,
    const std::map<std::uint32_t, std::string>& labels = kLabels) {
  std::vector<std::vector<float>> logits;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets;
  std::vector<std::int32_t> mask;
  for (const auto& t : tokens) {
    logits.push_back(t.logits);
    offsets.push_back(t.offsets);
    mask.push_back(t.mask);
  }
  return decode_bio_spans(logits, offsets, mask, labels, text);
}

struct Span {
  std::string label;
  std::uint64_t start, end;
  std::string text;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<Entity>& es) {
  std::vector<Span> out;
  for (const auto& e : es) out.push_back({e.label, e.start, e.end, e.text});
  return out;
}

TEST(BioDecoding, TokenTables) {
  const std::string text = "Ann Lee in Rome";
  struct Case {
    const char* name;
    std::vector<Token> tokens;
    std::vector<Span> want;
  };
  const std::vector<Case> cases = {
      {"B I O",
       {{pick(1), {0, 3}}, {pick(2), {4, 7}}, {pick(0), {8, 10}}},
       {{"PER", 0, 7, "Ann Lee"}}},
      {"I without span", {{pick(4), {0, 3}}, {pick(3), {11, 15}}}, {{"LOC", 11, 15, "Rome"}}},
      {"I of another type dropped",
       {{pick(1), {0, 3}}, {pick(4), {4, 7}}, {pick(2), {8, 10}}},
       {{"PER", 0, 3, "Ann"}}},
      {"B B", {{pick(1), {0, 3}}, {pick(1), {4, 7}}}, {{"PER", 0, 3, "Ann"}, {"PER", 4, 7, "Lee"}}},
      {"padding and special tokens inside a span",
       {{pick(1), {0, 3}}, {pick(0), {3, 4}, 0}, {pick(0), {0, 0}}, {pick(2), {4, 7}}},
       {{"PER", 0, 7, "Ann Lee"}}},
      {"unnamed label closes", {{pick(1), {0, 3}}, {pick(5), {4, 7}}}, {{"PER", 0, 3, "Ann"}}},
      {"span at the end", {{pick(0), {0, 3}}, {pick(3), {11, 15}}}, {{"LOC", 11, 15, "Rome"}}},
      {"past the text", {{pick(3), {11, 40}}}, {{"LOC", 11, 40, ""}}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.tokens, text);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(spans(*got), c.want) << c.name;
  }
  // Logits rows past the mask's and the offsets' lengths take no part.
  auto got =
      decode_bio_spans({pick(1), pick(2), pick(2)}, {{0, 3}, {4, 7}}, {1, 1, 1}, kLabels, text);
  ASSERT_TRUE(got);
  EXPECT_EQ(spans(*got), (std::vector<Span>{{"PER", 0, 7, "Ann Lee"}}));
}

TEST(BioDecoding, ConfidenceTiesLabelNamesAndNonFiniteLogits) {
  const std::string text = "Ann Lee";
  auto got = decode({{{0, 2, 0, 0, 0, 0}, {0, 3}}, {{0, 0, 1, 0, 0, 0}, {4, 7}}}, text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const float e2 = std::exp(2.0f), e1 = std::exp(1.0f);
  const float p1 = e2 / (e2 + 5.0f), p2 = e1 / (e1 + 5.0f);
  EXPECT_FLOAT_EQ((*got)[0].confidence, (p1 + p2) / 2);

  // Equal largest logits: the later index (B-LOC over B-PER).
  got = decode({{{0, 3, 0, 3, 0, 0}, {0, 3}}}, text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].label, "LOC");

  // An empty label table names index 3 LABEL_3, which is outside.
  got = decode({{pick(3), {0, 3}}}, text, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = decode({{pick(1), {0, 3}}, {pick(3), {4, 7}}}, text, {{3, "B-X"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(spans(*got), (std::vector<Span>{{"X", 4, 7, "Lee"}}));

  auto bad = decode({{pick(1), {0, 3}},
                     {{0, std::numeric_limits<float>::quiet_NaN()}, {0, 0}},
                     {{0, std::numeric_limits<float>::infinity()}, {4, 7}}},
                    text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid input: decode_bio_spans: token 2 has a non-finite logit");
}

TEST(EntityMetrics, MatchesOnLabelAndOffsets) {
  const Entity per{"PER", 0, 3, "Ann", 1};
  const Entity per_other_text{"PER", 0, 3, "xyz", 0.5};
  const Entity loc_same_offsets{"LOC", 0, 3, "Ann", 1};
  const Entity org_only_predicted{"ORG", 5, 9, "", 1};
  auto m = entity_metrics(
      {{per_other_text, per_other_text}, {loc_same_offsets, org_only_predicted}}, {{per}, {per}});
  EXPECT_EQ(m.per_type.at("PER"), (TypeMetrics{1, 0.5, 2.0 / 3, 2}));
  EXPECT_EQ(m.per_type.at("LOC"), (TypeMetrics{0, 0, 0, 0}));
  EXPECT_EQ(m.per_type.at("ORG"), (TypeMetrics{0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(m.precision, 1.0 / 3);
  EXPECT_DOUBLE_EQ(m.recall, 0.5);
  EXPECT_DOUBLE_EQ(m.f1, 0.4);
  const auto empty = entity_metrics({}, {});
  EXPECT_TRUE(empty.per_type.empty());
  EXPECT_EQ(empty.f1, 0);
}

TEST(RetrievalMetrics, QueryFigures) {
  struct Case {
    const char* name;
    std::vector<std::string> ranked;
    std::vector<RelevantItem> relevant;
    std::uint64_t k;
    RetrievalMetrics want;
  };
  const double inv_log3 = 1 / std::log2(3.0);
  const std::vector<Case> cases = {
      {"graded",
       {"a", "b", "c"},
       {{"b", 1}, {"d", 2}},
       2,
       {0.5, 0.5, 0.5, inv_log3 / (2 + inv_log3)}},
      {"k past the list", {"a"}, {{"a", 1}}, 10, {1, 0.1, 1, 1}},
      {"k zero", {"a"}, {{"a", 1}}, 0, {0, 0, 0, 0}},
      {"no positive grade", {"a", "b"}, {{"a", 0}, {"b", -1}}, 2, {0, 0, 0, 0}},
      {"repeated hit counts twice", {"a", "a"}, {{"a", 1}}, 2, {2, 1, 1, 1 + inv_log3}},
  };
  for (const auto& c : cases) {
    const auto got = query_retrieval_metrics(c.ranked, c.relevant, c.k);
    EXPECT_DOUBLE_EQ(got.recall, c.want.recall) << c.name;
    EXPECT_DOUBLE_EQ(got.precision, c.want.precision) << c.name;
    EXPECT_DOUBLE_EQ(got.reciprocal_rank, c.want.reciprocal_rank) << c.name;
    EXPECT_DOUBLE_EQ(got.ndcg, c.want.ndcg) << c.name;
  }
  EXPECT_NEAR(query_retrieval_metrics({"a", "b", "c"}, {{"b", 1}, {"d", 2}}, 2).ndcg, 0.23981,
              1e-5);
  const auto curve = recall_curve({"x", "y"}, {{"y", 1}, {"z", 1}}, {1, 3, 5, 10});
  EXPECT_EQ(curve,
            (std::vector<std::pair<std::uint64_t, double>>{{1, 0}, {3, 0.5}, {5, 0.5}, {10, 0.5}}));
  EXPECT_EQ(recall_curve({"x"}, {}, {1}), (std::vector<std::pair<std::uint64_t, double>>{{1, 0}}));
  EXPECT_EQ(mean_retrieval_metrics({}), (RetrievalMetrics{}));
  EXPECT_EQ(mean_retrieval_metrics({{1, 0, 0.5, 1}, {0, 1, 0.5, 0}}),
            (RetrievalMetrics{0.5, 0.5, 0.5, 0.5}));
}

TEST(ClassificationMetrics, ClassesComeFromGold) {
  auto m = classification_metrics({"x", "y"}, {"x", "x"});
  EXPECT_EQ(m.accuracy, 0.5);
  ASSERT_EQ(m.per_class.size(), 1u);
  EXPECT_EQ(m.per_class.at("x").precision, 1);
  EXPECT_EQ(m.per_class.at("x").recall, 0.5);
  EXPECT_NEAR(m.per_class.at("x").f1, 2.0 / 3, 1e-15);
  EXPECT_NEAR(m.macro_f1, 2.0 / 3, 1e-15);
  // Positions past the shorter list take no part; the accuracy divides by
  // the predictions.
  m = classification_metrics({"a", "b", "b"}, {"a", "a"});
  EXPECT_DOUBLE_EQ(m.accuracy, 1.0 / 3);
  m = classification_metrics({}, {});
  EXPECT_EQ(m.accuracy, 0);
  EXPECT_TRUE(m.per_class.empty());
  EXPECT_EQ(m.macro_f1, 0);
}

}  // namespace
}  // namespace tavro::numerics
