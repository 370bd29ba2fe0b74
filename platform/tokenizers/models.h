#pragma once

// Internal to platform/tokenizers. The WordPiece and Unigram models (the
// byte-pair model has bpe.h).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/tokenizers/component.h"

namespace tavro::tokenizers {

// Greedy longest-match-first over each piece; a piece longer than
// `max_input_chars_per_word` characters, or one that cannot be covered, is
// the unknown token.
[[nodiscard]] Result<std::unique_ptr<Model>> make_word_piece(
    std::unordered_map<std::string, std::uint32_t> vocab, std::string unk_token,
    std::string continuing_subword_prefix, std::size_t max_input_chars_per_word);

// The most probable segmentation of each piece under the pieces' scores.
[[nodiscard]] Result<std::unique_ptr<Model>> make_unigram(
    std::vector<std::pair<std::string, double>> vocab, std::optional<std::uint32_t> unk_id,
    bool byte_fallback);

}  // namespace tavro::tokenizers
