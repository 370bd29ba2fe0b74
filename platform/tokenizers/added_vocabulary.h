#pragma once

// Internal to platform/tokenizers. Tokens added to a tokenizer beside its
// model's vocabulary (special tokens among them). They are cut out of the
// text before the model sees it: tokens marked not normalized from the
// text as given, the others from the normalized text. At each position the
// longest token wins; matches never overlap.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tokenizers/component.h"

namespace tavro::tokenizers {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // `normalizer` (may be null) rewrites the content of normalized tokens
  // into the form they are matched in.
  [[nodiscard]] static Result<AddedVocabulary> build(std::vector<AddedToken> tokens,
                                                     const Normalizer* normalizer);

  bool empty() const { return tokens_.empty(); }
  const std::vector<AddedToken>& tokens() const { return tokens_; }
  // Cuts the tokens of one kind (normalized or not) out of every piece
  // that has no tokens yet.
  void split(std::vector<Piece>& pieces, bool normalized) const;

 private:
  struct Entry {
    std::string text;  // as matched
    std::size_t token;
  };
  std::vector<AddedToken> tokens_;
  // By matching kind, the entries sorted longest first, indexed by first byte.
  std::vector<Entry> by_byte_[2][256];
};

}  // namespace tavro::tokenizers
