#include <fmt/format.h>

#include "platform/tokenizers/models.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

namespace {

class WordPiece final : public Model {
 public:
  WordPiece(std::unordered_map<std::string, std::uint32_t> vocab, std::string unk,
            std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)),
        unk_(std::move(unk)),
        prefix_(std::move(prefix)),
        max_chars_(max_chars) {}

  Result<std::vector<Token>> tokenize(std::string_view piece) const override {
    std::vector<Token> out;
    std::size_t chars = 0;
    for (std::size_t i = 0, len = 0; i < piece.size() && chars <= max_chars_; i += len, ++chars) {
      decode_at(piece, i, len);
    }
    if (chars > max_chars_) return unknown(piece);
    std::string key;
    std::size_t start = 0;
    while (start < piece.size()) {
      std::size_t end = piece.size();
      bool found = false;
      while (start < end) {
        key.clear();
        if (start > 0) key += prefix_;
        key.append(piece.substr(start, end - start));
        if (auto it = vocab_.find(key); it != vocab_.end()) {
          out.push_back({it->second, key, start, end});
          found = true;
          break;
        }
        // Back off by one character.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(piece[back]) & 0xC0) == 0x80) --back;
        end = back;
      }
      if (!found) return unknown(piece);
      start = end;
    }
    return out;
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(std::string(token));
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

 private:
  Result<std::vector<Token>> unknown(std::string_view piece) const {
    auto it = vocab_.find(unk_);
    if (it == vocab_.end()) {
      return std::unexpected(
          model_error(fmt::format("unknown token '{}' is not in the vocabulary", unk_)));
    }
    return std::vector<Token>{{it->second, unk_, 0, piece.size()}};
  }

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
};

}  // namespace

Result<std::unique_ptr<Model>> make_word_piece(std::unordered_map<std::string, std::uint32_t> vocab,
                                               std::string unk_token,
                                               std::string continuing_subword_prefix,
                                               std::size_t max_input_chars_per_word) {
  return std::make_unique<WordPiece>(std::move(vocab), std::move(unk_token),
                                     std::move(continuing_subword_prefix),
                                     max_input_chars_per_word);
}

}  // namespace tavro::tokenizers
