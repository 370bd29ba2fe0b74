#pragma once

// The text analysis of lexical indexes (internal to db/index/lexical), the
// same for the documents and for the queries: words are maximal runs of
// letters and digits (ICU's Alphabetic property and the number categories
// Nd, Nl and No, so "naïve" and "東京" are one word each and any other
// character separates words); a word of 40 UTF-8 bytes or more is dropped
// before anything else; the rest are lower-cased by ICU's root locale (a
// final capital sigma becomes "ς"); the english analyzer then stems each
// word with Snowball's English stemmer. No stop words, no accent folding.
//
// An analyzer holds a stemmer, which is not safe to share between threads:
// make one per index build or search.

#include <memory>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/store/manifest/descriptor.h"

struct sb_stemmer;

namespace tavro::index {

using store::LexicalAnalyzer;

// The name the analyzer's tokenizer is registered under with the full-text
// index: "tavro_english" or "tavro_raw".
std::string_view tokenizer_name(LexicalAnalyzer analyzer);

// Words longer than this many bytes are never indexed nor searched.
inline constexpr std::size_t kMaxTokenBytes = 39;

class TextAnalyzer {
 public:
  // One word of a text: its analysed form and the bytes of the text it came
  // from.
  struct Token {
    std::string_view text;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  ~TextAnalyzer();
  TextAnalyzer(TextAnalyzer&&) noexcept;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept;

  LexicalAnalyzer analyzer() const { return analyzer_; }

  // Calls `on_token(const Token&)` for every word of `text`, in order; stops
  // early and hands back the first false. Bytes that are not UTF-8 separate
  // words. The token's text lives until the next token.
  template <typename F>
  bool tokenize(std::string_view text, F&& on_token);

 private:
  friend Result<TextAnalyzer> text_analyzer(LexicalAnalyzer analyzer);
  TextAnalyzer(LexicalAnalyzer analyzer, sb_stemmer* stemmer);
  // The analysed form of one word, or empty when it has none.
  std::string_view analyse(std::string_view word);

  LexicalAnalyzer analyzer_;
  sb_stemmer* stemmer_ = nullptr;
  std::string lowered_;
};

// A new analyzer; Lexical when the stemmer cannot be made.
[[nodiscard]] Result<TextAnalyzer> text_analyzer(LexicalAnalyzer analyzer);

namespace detail {
// The byte length of the word starting at `at` (0 when the code point there
// is not a word character), and of the separator run otherwise.
struct Run {
  std::size_t length = 0;
  bool word = false;
};
Run next_run(std::string_view text, std::size_t at);
}  // namespace detail

template <typename F>
bool TextAnalyzer::tokenize(std::string_view text, F&& on_token) {
  std::size_t at = 0;
  while (at < text.size()) {
    const detail::Run run = detail::next_run(text, at);
    if (run.word && run.length <= kMaxTokenBytes) {
      std::string_view analysed = analyse(text.substr(at, run.length));
      if (!analysed.empty() && !on_token(Token{analysed, at, at + run.length})) return false;
    }
    at += run.length;
  }
  return true;
}

}  // namespace tavro::index
