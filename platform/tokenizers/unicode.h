#pragma once

// Internal to platform/tokenizers. Character classes and case and
// normalization steps, with the meanings the tokenizer.json components were
// defined with: "whitespace" is the Unicode White_Space property, "other" is
// the C* general categories, lower-casing is the full (one-to-many) mapping.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::tokenizers {

// Decodes one code point at text[i] (the text is valid UTF-8) and its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len);
std::vector<char32_t> code_points(std::string_view text);
void append_utf8(std::string& out, char32_t c);
std::size_t utf8_length(char32_t c);

bool is_whitespace(char32_t c);
bool is_punctuation(char32_t c);  // ASCII punctuation or a P* category
bool is_other(char32_t c);        // C* categories
bool is_mark_nonspacing(char32_t c);
bool is_mark(char32_t c);
bool is_numeric(char32_t c);  // Nd, Nl, No
bool is_alphanumeric(char32_t c);
bool is_chinese(char32_t c);

// Full lower-case mapping of one character.
std::vector<char32_t> to_lower(char32_t c);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };

// One output character of a rewrite and how it relates to the input at the
// current position: 0 replaces the next input character, 1 is inserted
// after the previous output, -n replaces the next character and drops the
// n after it.
struct Change {
  char32_t c;
  int change;
};

std::vector<Change> normalize_changes(const std::vector<char32_t>& in, NormalForm form);

// The starts (indices into `chars`) of extended grapheme clusters.
std::vector<std::size_t> grapheme_starts(const std::vector<char32_t>& chars);

}  // namespace tavro::tokenizers
