#pragma once

// Internal to platform/tokenizers. A piece of text as normalization and
// pre-tokenization rewrite it, keeping for every byte of the rewritten text
// the byte span of the original text it came from, so that each token's
// offsets point into the row's own text however the text was changed.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tokenizers/unicode.h"

namespace tavro::tokenizers {

using Span = std::pair<std::size_t, std::size_t>;

// A part of the text a splitter found, by byte range of the normalized text.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_match = false;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

class NormalizedString {
 public:
  NormalizedString() = default;
  // The whole row, or a part of it starting at `shift` in the row.
  explicit NormalizedString(std::string text, std::size_t shift = 0);

  const std::string& get() const { return normalized_; }
  bool empty() const { return normalized_.empty(); }
  // Where this piece starts in the row's text, as it was when the piece
  // was cut out.
  std::size_t original_shift() const { return shift_; }

  // Rewrites the text from a list of changes over its characters; see Change.
  // `initial_removed` characters at the start are dropped first.
  void transform(const std::vector<Change>& changes, std::size_t initial_removed = 0);
  // Rewrites the byte range [start, end) of the text in the same way.
  void transform_range(std::size_t start, std::size_t end, const std::vector<Change>& changes,
                       std::size_t initial_removed);

  void filter(const std::function<bool(char32_t)>& keep);
  void map(const std::function<char32_t(char32_t)>& f);
  void lowercase();
  void prepend(std::string_view text);
  void strip(bool left, bool right);
  // Replaces every match with `content`.
  void replace(const std::vector<Match>& matches, std::string_view content);

  // The span of the row's text behind the byte range [start, end) of this
  // text.
  Span original_span(std::size_t start, std::size_t end) const;
  NormalizedString slice(std::size_t start, std::size_t end) const;
  std::vector<NormalizedString> split(std::vector<Match> matches, SplitBehavior behavior) const;

 private:
  std::string normalized_;
  std::vector<Span> align_;  // one entry per byte of normalized_
  std::size_t shift_ = 0;
};

}  // namespace tavro::tokenizers
