#pragma once

// Training batches of text: encoded with the model's special tokens,
// truncated to the maximum length, and padded not to their longest
// sequence but to its size class (capped by the maximum length), so that
// the training forward sees few distinct shapes.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "platform/tokenizers/token_batch.h"
#include "platform/tokenizers/tokenizer.h"

namespace tavro::tokenizers {

struct TrainingTokens {
  TokenBatch batch;
  std::size_t padded_length = 0;
};

// `max_length` is the smaller of the model's position limit and the run's
// maximum sequence length. With `fixed_length` set every row is padded to
// it instead of the size class. The tokenizer's error is returned
// unchanged, with nothing padded.
[[nodiscard]] Result<TrainingTokens> tokenize_training_texts(
    const Tokenizer& tokenizer, const std::vector<std::string_view>& texts, std::size_t max_length,
    std::optional<std::size_t> fixed_length = std::nullopt);

}  // namespace tavro::tokenizers
