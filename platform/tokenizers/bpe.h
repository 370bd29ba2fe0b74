#pragma once

// Internal to platform/tokenizers. The byte-pair model: a piece starts as
// one symbol per character and adjacent pairs are merged, lowest merge rank
// first. Merging uses a priority queue over pair ranks, so a long run
// without a split point costs n log n, never a rescan per merge.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/tokenizers/component.h"

namespace tavro::tokenizers {

struct BpeOptions {
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

class Bpe final : public Model {
 public:
  // Fails (a Model error with the text below) when a merge's tokens or
  // their concatenation are not in the vocabulary.
  [[nodiscard]] static Result<std::unique_ptr<Bpe>> build(
      std::unordered_map<std::string, std::uint32_t> vocab,
      const std::vector<std::pair<std::string, std::string>>& merges, BpeOptions options);

  Result<std::vector<Token>> tokenize(std::string_view piece) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;

 private:
  Bpe() = default;
  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::vector<std::string> vocab_r_;
  // (left id << 32 | right id) -> (rank, merged id)
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;
  BpeOptions options_;
};

}  // namespace tavro::tokenizers
