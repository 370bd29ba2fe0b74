#pragma once

// A tokenised batch: per text its token ids, its attention mask (1 for a
// real token, 0 for padding) and the (start, end) byte offsets of each
// token in the text; special and padding tokens have (0, 0). There are no
// token type ids: every supported encoder runs with type 0.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavro::tokenizers {

using Offsets = std::pair<std::size_t, std::size_t>;

struct TokenBatch {
  std::vector<std::vector<std::uint32_t>> ids;
  std::vector<std::vector<std::uint32_t>> attention_mask;
  std::vector<std::vector<Offsets>> offsets;
  // The length every row has been padded to so far; 0 while rows may differ.
  std::size_t padded_length = 0;

  std::size_t size() const { return ids.size(); }
  // Pads every row on the right with id 0, mask 0 and offsets (0, 0) to n
  // entries. Never shortens a row, and a batch already padded to n or more
  // is left as it is.
  void pad_to(std::size_t n);
};

}  // namespace tavro::tokenizers
