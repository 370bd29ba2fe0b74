#pragma once

// Internal to platform/tokenizers. The components a tokenizer.json
// describes, each built from its JSON object. Only the component types the
// supported model families ship are known; any other type is refused by
// name when the file loads, never skipped.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/tavro_error.h"
#include "platform/tokenizers/normalized_string.h"
#include "platform/tokenizers/tokenizer.h"

namespace tavro::tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  [[nodiscard]] virtual Status normalize(NormalizedString& text) const = 0;
};

// A token a model or the added vocabulary produced, with its byte range in
// the piece it came from.
struct Token {
  std::uint32_t id = 0;
  std::string value;
  std::size_t start = 0;
  std::size_t end = 0;
};

// One piece of a text during pre-tokenization; `tokens` is set once the
// piece is an added token or has been through the model.
struct Piece {
  NormalizedString text;
  std::optional<std::vector<Token>> tokens;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  [[nodiscard]] virtual Status pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  [[nodiscard]] virtual Result<std::vector<Token>> tokenize(std::string_view piece) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
};

// An encoded sequence before and after the special tokens are added.
struct Sequence {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  std::vector<Span> offsets;
  std::vector<std::uint32_t> special;  // 1 for a token the post-processor added
  void push(std::uint32_t id, std::string token, Span offset, bool is_special) {
    ids.push_back(id);
    tokens.push_back(std::move(token));
    offsets.push_back(offset);
    special.push_back(is_special ? 1 : 0);
  }
  std::size_t size() const { return ids.size(); }
  void truncate(std::size_t n);
  void append(const Sequence& other);
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual std::size_t added_tokens(bool is_pair) const = 0;
  // Adds the special tokens (when asked) around one sequence or a pair.
  // The result may still be several sequences; they are concatenated last,
  // so that processors in a Sequence each see the pair as a pair.
  virtual std::vector<Sequence> process(std::vector<Sequence> seqs, bool add_special) const = 0;
};

[[nodiscard]] Result<std::unique_ptr<Normalizer>> parse_normalizer(const nlohmann::json& j);
[[nodiscard]] Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const nlohmann::json& j);
[[nodiscard]] Result<std::unique_ptr<Model>> parse_model(const nlohmann::json& j);
[[nodiscard]] Result<std::unique_ptr<PostProcessor>> parse_post_processor(const nlohmann::json& j);

// Pieces are split by `split` unless they already hold tokens; empty pieces
// are dropped.
template <typename F>
Status split_pieces(std::vector<Piece>& pieces, F&& split) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (auto& piece : pieces) {
    if (piece.tokens) {
      out.push_back(std::move(piece));
      continue;
    }
    Result<std::vector<NormalizedString>> parts = split(std::move(piece.text));
    if (!parts) return std::unexpected(std::move(parts.error()));
    for (auto& part : *parts) {
      if (!part.empty()) out.push_back({std::move(part), std::nullopt});
    }
  }
  pieces = std::move(out);
  return {};
}

}  // namespace tavro::tokenizers

namespace tavro::tokenizers {

class Pattern;
std::unique_ptr<PreTokenizer> make_split_pre_tokenizer(Pattern pattern, SplitBehavior behavior,
                                                       bool invert);

}  // namespace tavro::tokenizers
