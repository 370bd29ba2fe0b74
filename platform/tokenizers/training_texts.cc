#include "platform/tokenizers/training_texts.h"

#include <algorithm>

#include "numerics/size_class.h"

namespace tavro::tokenizers {

Result<TrainingTokens> tokenize_training_texts(const Tokenizer& tokenizer,
                                               const std::vector<std::string_view>& texts,
                                               std::size_t max_length,
                                               std::optional<std::size_t> fixed_length) {
  // A truncating copy shares the loaded components: making one per call
  // costs a reference count, so nothing needs caching here.
  auto truncating = tokenizer.with_truncation(max_length);
  if (!truncating) return std::unexpected(std::move(truncating.error()));
  auto batch = truncating->encode_batch(texts, true);
  if (!batch) return std::unexpected(std::move(batch.error()));
  std::size_t longest = 0;
  for (const auto& row : batch->ids) longest = std::max(longest, row.size());
  const std::size_t padded =
      fixed_length ? *fixed_length : numerics::round_up_size_class(max_length, longest);
  batch->pad_to(padded);
  return TrainingTokens{std::move(*batch), padded};
}

}  // namespace tavro::tokenizers
