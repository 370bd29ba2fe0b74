// The analyzers word by word: what splits words, the 40-byte limit, case
// mapping and stemming.

#include "db/index/lexical/text_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::index {
namespace {

std::string words(LexicalAnalyzer analyzer, std::string_view text) {
  auto a = text_analyzer(analyzer);
  EXPECT_TRUE(a) << a.error().display();
  std::string out;
  a->tokenize(text, [&](const TextAnalyzer::Token& t) {
    out += (out.empty() ? "" : " ") + std::string(t.text);
    return true;
  });
  return out;
}

TEST(TextAnalyzer, WordsOfEachAnalyzer) {
  const auto R = LexicalAnalyzer::Raw;
  const auto E = LexicalAnalyzer::English;
  const std::string a39(39, 'a');
  struct Case {
    LexicalAnalyzer analyzer;
    std::string text;
    std::string expected;
  } cases[] = {
      {R, "Hello, World!", "hello world"},
      {R, "  \t\n!!! ... --- ", ""},
      {R, "", ""},
      // Letters of every script, with their own digits and number signs.
      {R, "naïve Café 東京タワー Москва", "naïve café 東京タワー москва"},
      {R, "abc123 ٣٤٥ Ⅻ ½", "abc123 ٣٤٥ ⅻ ½"},
      {R, "snake_case e-mail o'clock", "snake case e mail o clock"},
      // Query syntax is text like any other.
      {R, "\"quoted\" NEAR(a b) body:x pre* ^start -not {col}:y",
       "quoted near a b body x pre start not col y"},
      // 39 bytes pass; 40 are dropped, also when they are 20 letters.
      {R, a39 + " " + a39 + "a", a39},
      {R, std::string(37, 'b') + "é " + std::string(38, 'c') + "é", std::string(37, 'b') + "é"},
      {R, "ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ ok", "ok"},
      // Final sigma: a capital sigma at the end of a word lowers to "ς".
      {R, "ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},
      {R, "Running RUNS run", "running runs run"},
      {E, "Running RUNS run", "run run run"},
      {E, "generously connected ponies", "generous connect poni"},
      {E, "Caresses 42 flies", "caress 42 fli"},
      // Bytes that are not UTF-8 separate words.
      {R,
       "ab\xff"
       "cd\xc3",
       "ab cd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(words(c.analyzer, c.text), c.expected)
        << tokenizer_name(c.analyzer) << ": " << c.text;
}

TEST(TextAnalyzer, TokensKeepTheirPlaceInTheText) {
  auto a = text_analyzer(LexicalAnalyzer::English);
  ASSERT_TRUE(a);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::string text = "¡Hola, naïve RUNNERS!";
  a->tokenize(text, [&](const TextAnalyzer::Token& t) {
    spans.emplace_back(t.begin, t.end);
    return true;
  });
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(text.substr(spans[0].first, spans[0].second - spans[0].first), "Hola");
  EXPECT_EQ(text.substr(spans[1].first, spans[1].second - spans[1].first), "naïve");
  EXPECT_EQ(text.substr(spans[2].first, spans[2].second - spans[2].first), "RUNNERS");
}

TEST(TextAnalyzer, NamesItsTokenizers) {
  EXPECT_EQ(tokenizer_name(LexicalAnalyzer::English), "tavro_english");
  EXPECT_EQ(tokenizer_name(LexicalAnalyzer::Raw), "tavro_raw");
}

}  // namespace
}  // namespace tavro::index
