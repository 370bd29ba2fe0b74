#include "db/index/lexical/text_analyzer.h"

#include <libstemmer.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>

namespace tavro::index {
namespace {

bool ascii_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool word_code_point(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return ascii_word_byte(static_cast<unsigned char>(c));
  constexpr std::uint32_t kNumbers = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & kNumbers) != 0;
}

// The code point at `at` and its byte length; a negative code point for a
// byte that does not begin a well-formed sequence (length 1 or more).
std::pair<UChar32, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + at);
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - at, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  return {c, static_cast<std::size_t>(i)};
}

// ICU's root-locale case map, shared: a UCaseMap is safe to use from many
// threads once made.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

}  // namespace

namespace detail {

Run next_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  bool word = false;
  bool first = true;
  while (end < text.size()) {
    const auto byte = static_cast<unsigned char>(text[end]);
    std::pair<UChar32, std::size_t> cp =
        byte < 0x80 ? std::pair<UChar32, std::size_t>{byte, 1} : code_point_at(text, end);
    const bool is_word = word_code_point(cp.first);
    if (first) {
      word = is_word;
      first = false;
    } else if (is_word != word) {
      break;
    }
    end += cp.second;
  }
  return Run{end - at, word};
}

}  // namespace detail

std::string_view tokenizer_name(LexicalAnalyzer analyzer) {
  return analyzer == LexicalAnalyzer::English ? "tavro_english" : "tavro_raw";
}

TextAnalyzer::TextAnalyzer(LexicalAnalyzer analyzer, sb_stemmer* stemmer)
    : analyzer_(analyzer), stemmer_(stemmer) {}

TextAnalyzer::~TextAnalyzer() {
  if (stemmer_) sb_stemmer_delete(stemmer_);
}

TextAnalyzer::TextAnalyzer(TextAnalyzer&& other) noexcept
    : analyzer_(other.analyzer_),
      stemmer_(std::exchange(other.stemmer_, nullptr)),
      lowered_(std::move(other.lowered_)) {}

TextAnalyzer& TextAnalyzer::operator=(TextAnalyzer&& other) noexcept {
  if (this != &other) {
    if (stemmer_) sb_stemmer_delete(stemmer_);
    analyzer_ = other.analyzer_;
    stemmer_ = std::exchange(other.stemmer_, nullptr);
    lowered_ = std::move(other.lowered_);
  }
  return *this;
}

std::string_view TextAnalyzer::analyse(std::string_view word) {
  const bool ascii = std::all_of(word.begin(), word.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    lowered_.assign(word);
    for (char& c : lowered_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    // Full case mapping may lengthen a word (one letter to three bytes at
    // most per input byte); retry once with the size ICU asks for.
    lowered_.resize(word.size() * 3);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      const std::int32_t n = ucasemap_utf8ToLower(
          root_case_map(), lowered_.data(), static_cast<std::int32_t>(lowered_.size()), word.data(),
          static_cast<std::int32_t>(word.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        lowered_.resize(static_cast<std::size_t>(n));
        continue;
      }
      if (U_FAILURE(status)) return {};
      lowered_.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  if (!stemmer_) return lowered_;
  const sb_symbol* stemmed =
      sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(lowered_.data()),
                      static_cast<int>(lowered_.size()));
  if (!stemmed) return {};
  return {reinterpret_cast<const char*>(stemmed),
          static_cast<std::size_t>(sb_stemmer_length(stemmer_))};
}

Result<TextAnalyzer> text_analyzer(LexicalAnalyzer analyzer) {
  if (!root_case_map())
    return fail(TavroError::Lexical{"text analyzer: ICU's root case map is unavailable"});
  if (analyzer == LexicalAnalyzer::Raw) return TextAnalyzer(analyzer, nullptr);
  sb_stemmer* stemmer = sb_stemmer_new("english", "UTF_8");
  if (!stemmer)
    return fail(TavroError::Lexical{"text analyzer: the Snowball english stemmer is unavailable"});
  return TextAnalyzer(analyzer, stemmer);
}

}  // namespace tavro::index
