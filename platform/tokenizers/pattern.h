#pragma once

// Internal to platform/tokenizers. What the splitting components search a
// text for: a regular expression (PCRE2 with Unicode properties, JIT
// compiled), a literal string, or a class of characters. Patterns come from
// files we did not write, so every match runs under a match limit, a depth
// limit and a bounded JIT stack; a pattern that exceeds them fails the
// encoding with an error that names it instead of running away.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "platform/tokenizers/normalized_string.h"

namespace tavro::tokenizers {

class Regex {
 public:
  // The compiled pattern, or a Model error with PCRE2's text.
  [[nodiscard]] static Result<std::shared_ptr<const Regex>> compile(std::string pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const { return pattern_; }
  // Every match in text order, as byte ranges.
  [[nodiscard]] Result<std::vector<std::pair<std::size_t, std::size_t>>> find_all(
      std::string_view text) const;

 private:
  Regex() = default;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8
};

// The PCRE2 text of a literal.
std::string escape_regex(std::string_view literal);

// What a splitting component searches for.
class Pattern {
 public:
  static Pattern regex(std::shared_ptr<const Regex> re);
  static Pattern literal(std::string text);
  static Pattern chars(std::function<bool(char32_t)> pred);

  // The text cut into matches and the gaps between them, covering it all;
  // an empty text is one empty gap.
  [[nodiscard]] Result<std::vector<Match>> find_matches(std::string_view text,
                                                        bool invert = false) const;

 private:
  std::shared_ptr<const Regex> re_;
  std::string literal_;
  std::function<bool(char32_t)> pred_;
};

TavroError model_error(std::string message);

}  // namespace tavro::tokenizers
