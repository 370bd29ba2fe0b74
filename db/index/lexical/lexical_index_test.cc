// The in-memory BM25 index: scores against hand-computed values, queries
// that try FTS5's query syntax, admission, ties at the k-th place, and
// concurrent searches.

#include "db/index/lexical/lexical_index.h"
#include "db/index/lexical/testing/builtin_bm25.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tavro::index {
namespace {

using Docs = std::vector<LexicalDocument>;

std::shared_ptr<const InMemoryLexicalIndex> build(Docs docs,
                                                  LexicalAnalyzer a = LexicalAnalyzer::Raw) {
  auto index = InMemoryLexicalIndex::build(std::move(docs), a);
  EXPECT_TRUE(index) << index.error().display();
  return index ? *index : nullptr;
}

std::vector<LexicalHit> search(const InMemoryLexicalIndex& index, std::string_view text,
                               std::uint64_t k = 10, const AdmittedSet& admitted = nullptr) {
  auto hits = index.search(text, k, admitted);
  EXPECT_TRUE(hits) << text << ": " << hits.error().display();
  return hits ? *hits : std::vector<LexicalHit>{};
}

// "id:score" of each hit, in order; the score to five decimals.
std::string render(const std::vector<LexicalHit>& hits) {
  std::string out;
  for (const auto& h : hits)
    out += fmt::format("{}{}:{:.5f}", out.empty() ? "" : " ", h.row_id, h.score);
  return out;
}

std::string ids(const std::vector<LexicalHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += (out.empty() ? "" : " ") + h.row_id;
  return out;
}

// The hits' row ids in byte order, for comparing which rows matched.
std::string sorted_ids(std::vector<LexicalHit> hits) {
  std::sort(hits.begin(), hits.end(),
            [](const LexicalHit& a, const LexicalHit& b) { return a.row_id < b.row_id; });
  return ids(hits);
}

AdmittedSet admit(std::initializer_list<std::string> rows) {
  return std::make_shared<const store::KeyedStringSet>(rows);
}

// n documents "r0000" ...: each the words w<i%7>, w<i%11>, <third><i%13>
// and the word every document holds.
Docs residue_corpus(int n, std::string_view third, std::string_view everywhere) {
  Docs docs;
  for (int i = 0; i < n; ++i)
    docs.push_back({fmt::format("r{:04}", i),
                    fmt::format("w{} w{} {}{} {}", i % 7, i % 11, third, i % 13, everywhere)});
  return docs;
}

// Five documents, 15 words: N = 5, average length 3.
Docs five_documents() {
  return {{"d1", "the cat sat"},
          {"d2", "the dog sat on the mat"},
          {"d3", "cat cat dog"},
          {"d4", "a bird"},
          {"d5", "fish"}};
}

TEST(LexicalIndex, ThisSqliteCanHoldIndexes) {
  auto supported = check_lexical_index_support();
  EXPECT_TRUE(supported) << supported.error().display();
}

TEST(LexicalIndex, ScoresAreBm25OnExactLengths) {
  auto index = build(five_documents());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->doc_count(), 5u);
  // idf(cat) = idf(dog) = ln(1 + 3.5 / 2.5) = 0.8754687; k1 = 1.2, b = 0.75.
  // cat in d3: tf 2, length 3: 0.8754687 * 2 * 2.2 / (2 + 1.2) = 1.2037695.
  // cat in d1: tf 1, length 3: 0.8754687 * 2.2 / 2.2.
  // dog in d2: tf 1, length 6: 0.8754687 * 2.2 / (1 + 1.2 * 1.75) = 0.6213004.
  auto cat = search(*index, "cat");
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(cat[0].row_id, "d3");
  EXPECT_NEAR(cat[0].score, 1.2037695, 1e-6);
  EXPECT_EQ(cat[1].row_id, "d1");
  EXPECT_NEAR(cat[1].score, 0.8754687, 1e-6);

  auto both = search(*index, "cat dog");
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(ids(both), "d3 d1 d2");
  EXPECT_NEAR(both[0].score, 1.2037695 + 0.8754687, 1e-6);
  EXPECT_NEAR(both[2].score, 0.6213004, 1e-6);
  for (std::size_t i = 0; i < both.size(); ++i) EXPECT_EQ(both[i].rank, i);

  // A word repeated in the query counts once; case does not matter.
  EXPECT_EQ(render(search(*index, "CAT cat Cat dog dog")), render(both));
  EXPECT_EQ(render(search(*index, "cat dog", 2)), render({both[0], both[1]}));
}

TEST(LexicalIndex, MatchesWhatFts5sOwnRankMatches) {
  // The rank functions differ (idf, sign); the documents that match do not.
  auto index = build(residue_corpus(500, "x", "all"));
  ASSERT_TRUE(index);
  auto builtin = testing::BuiltinBm25Search::open(*index);
  ASSERT_TRUE(builtin) << builtin.error().display();
  for (const char* text : {"w3", "w3 x4", "all", "x12 w6 nothing"}) {
    auto theirs = builtin->search(text, 1000);
    ASSERT_TRUE(theirs) << theirs.error().display();
    auto ours = search(*index, text, 1000);
    EXPECT_FALSE(ours.empty()) << text;
    EXPECT_EQ(sorted_ids(ours), sorted_ids(*theirs)) << text;
  }
}

TEST(LexicalIndex, NothingToSearchGivesNoHits) {
  auto index = build(five_documents());
  auto empty = build({});
  ASSERT_TRUE(index && empty);
  EXPECT_EQ(empty->doc_count(), 0u);
  EXPECT_TRUE(search(*empty, "cat").empty());
  EXPECT_TRUE(search(*index, "cat", 0).empty());
  EXPECT_TRUE(search(*index, "").empty());
  EXPECT_TRUE(search(*index, " ?!... --- ").empty());
  EXPECT_TRUE(search(*index, "zebra").empty());
  EXPECT_TRUE(search(*index, "cat", 10, admit({})).empty());
}

TEST(LexicalIndex, QuerySyntaxIsSearchedAsPlainWords) {
  // Each hostile text finds exactly what its plain words find, and never
  // fails: quotes, operators, column filters, prefixes and NEAR groups are
  // text to the analyzer.
  auto index = build({{"w1", "near the body of water"},
                      {"w2", "cat and dog"},
                      {"w3", "docs rowid rank"},
                      {"w4", "not a prefix: catalog"},
                      {"w5", "or else"}});
  ASSERT_TRUE(index);
  struct Case {
    std::string attack;
    std::string plain;
    std::string expected;
  } cases[] = {
      {"\"", "", ""},
      {"\"\"\"", "", ""},
      {"cat\" OR \"dog", "cat or dog", "w2 w5"},
      {"NEAR(cat dog)", "near cat dog", "w1 w2"},
      {"NEAR(cat dog, 2)", "near cat dog 2", "w1 w2"},
      {"ca*", "ca", ""},
      {"body:cat", "body cat", "w1 w2"},
      {"docs:cat", "docs cat", "w2 w3"},
      {"{body rank}: water", "body rank water", "w1 w3"},
      {"- body : water", "body water", "w1"},
      {"^not", "not", "w4"},
      {"cat AND NOT dog", "cat and not dog", "w2 w4"},
      {"rowid = 1", "rowid 1", "w3"},
      {"*", "", ""},
      {"(", "", ""},
      {"'); DROP TABLE docs; --", "drop table docs", "w3"},
  };
  for (const auto& c : cases) {
    auto attacked = index->search(c.attack, 10, nullptr);
    ASSERT_TRUE(attacked) << c.attack << ": " << attacked.error().display();
    EXPECT_EQ(render(*attacked), render(search(*index, c.plain))) << c.attack;
    EXPECT_EQ(sorted_ids(*attacked), c.expected) << c.attack;
  }
  // The index is intact afterwards.
  EXPECT_EQ(index->doc_count(), 5u);
  EXPECT_EQ(ids(search(*index, "water")), "w1");
}

TEST(LexicalIndex, AdmittedRowsBoundTheHits) {
  auto index = build(five_documents());
  ASSERT_TRUE(index);
  const auto all = search(*index, "cat dog sat");
  ASSERT_EQ(ids(all), "d3 d1 d2");
  // Admission removes rows; it never changes a score or the order.
  EXPECT_EQ(render(search(*index, "cat dog sat", 10, admit({"d2", "d3"}))),
            render({all[0], all[2]}));
  EXPECT_EQ(ids(search(*index, "cat dog sat", 10, admit({"d1", "nowhere"}))), "d1");
  EXPECT_TRUE(search(*index, "cat", 10, admit({"d5", "nowhere"})).empty());
  // Ranks count the admitted hits only.
  auto ranked = search(*index, "cat dog sat", 10, admit({"d2", "d1"}));
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].rank, 0u);
  EXPECT_EQ(ranked[1].rank, 1u);
  // The reader's admitted rows do not leak into the next search.
  EXPECT_EQ(ids(search(*index, "cat dog sat")), "d3 d1 d2");
}

TEST(LexicalIndex, TiesAtTheKthPlaceGoToTheSmallestRowIds) {
  // Twelve documents with the same text tie on score; k of them are
  // returned, by row id byte by byte (a proper prefix first), whatever the
  // order they were added in.
  Docs docs;
  for (const char* id : {"k", "b0", "a", "z", "b", "a0", "ab", "c", "y", "A", "_", "bb"})
    docs.push_back({id, "same words here"});
  docs.push_back({"better", "same same words here"});
  auto index = build(std::move(docs));
  ASSERT_TRUE(index);
  EXPECT_EQ(ids(search(*index, "same", 5)), "better A _ a a0");
  EXPECT_EQ(ids(search(*index, "words", 4)), "A _ a a0");
  EXPECT_EQ(ids(search(*index, "words", 4, admit({"z", "y", "k", "c", "bb"}))), "bb c k y");
}

TEST(LexicalIndex, DocumentsSharingARowIdAreSeparateHits) {
  auto index = build({{"x", "apple"}, {"x", "apple pie"}, {"y", "pie"}});
  ASSERT_TRUE(index);
  auto hits = search(*index, "apple");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].row_id, "x");
  EXPECT_EQ(hits[1].row_id, "x");
  EXPECT_GT(hits[0].score, hits[1].score);
  EXPECT_EQ(ids(search(*index, "apple", 10, admit({"x"}))), "x x");
}

TEST(LexicalIndex, AnalyzersDecideWhatMatches) {
  const Docs docs = {{"r1", "running"}, {"r2", "runs"}, {"r3", "run"}, {"r4", "runner"}};
  auto english = build(docs, LexicalAnalyzer::English);
  auto raw = build(docs, LexicalAnalyzer::Raw);
  ASSERT_TRUE(english && raw);
  EXPECT_EQ(sorted_ids(search(*english, "Running runs RUN")), "r1 r2 r3");
  EXPECT_EQ(sorted_ids(search(*english, "run")), "r1 r2 r3");
  EXPECT_EQ(sorted_ids(search(*raw, "run")), "r3");
  EXPECT_EQ(sorted_ids(search(*raw, "Running runs RUN")), "r1 r2 r3");

  // A word of 39 bytes is indexed and found; one of 40 is neither.
  const std::string w39(39, 'q'), w40(40, 'q');
  auto long_words = build({{"l39", w39}, {"l40", w40}, {"both", w39 + " " + w40}});
  ASSERT_TRUE(long_words);
  EXPECT_EQ(sorted_ids(search(*long_words, w39)), "both l39");
  EXPECT_TRUE(search(*long_words, w40).empty());
}

TEST(LexicalIndex, ConcurrentSearchesAgree) {
  auto index = build(residue_corpus(2000, "w", "common"));
  ASSERT_TRUE(index);
  const std::string expected = render(search(*index, "w3 w5 common", 25));
  const std::string admitted = ids(search(*index, "w3", 5, admit({"r0003", "r0010", "r0017"})));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          auto got = index->search("w3 w5 common", 25, nullptr);
          if (!got || render(*got) != expected) ++mismatches;
        } else {
          auto got = index->search("w3", 5, admit({"r0003", "r0010", "r0017"}));
          if (!got || ids(*got) != admitted) ++mismatches;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(admitted, "r0003 r0010 r0017");
}

}  // namespace
}  // namespace tavro::index
