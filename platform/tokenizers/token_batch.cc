#include "platform/tokenizers/token_batch.h"

namespace tavro::tokenizers {

void TokenBatch::pad_to(std::size_t n) {
  if (padded_length >= n) return;
  for (std::size_t row = 0; row < ids.size(); ++row) {
    if (ids[row].size() < n) ids[row].resize(n, 0);
    if (attention_mask[row].size() < n) attention_mask[row].resize(n, 0);
    if (offsets[row].size() < n) offsets[row].resize(n, Offsets{0, 0});
  }
  padded_length = n;
}

}  // namespace tavro::tokenizers
