#pragma once

// The tokenizer of a text model, read from the model's tokenizer.json (or
// built from the CLIP vocabulary, clip_bpe.h). Encoding runs the file's
// pipeline: added tokens are cut out first, then the normalizer, the
// pre-tokenizer and the model run on the rest, then truncation, the special
// tokens of the post-processor and padding. Offsets are byte offsets into
// the text given. A Tokenizer is an immutable value; copies share the
// loaded components, and with_truncation/with_padding make configured
// copies cheaply. Any number of threads may encode with one at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "platform/tokenizers/token_batch.h"

namespace tavro::tokenizers {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;
  std::vector<Offsets> offsets;
};

// Padding on the right to the longest sequence of each batch.
struct PaddingParams {
  std::uint32_t pad_id = 0;
  std::string pad_token = "[PAD]";
};

// A tokenizer.json larger than this is refused before it is read, and a
// vocabulary (or any list or object in the file) larger than the second
// before it is built.
inline constexpr std::size_t kMaxTokenizerFileBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxVocabularySize = std::size_t{1} << 24;

class Tokenizer {
 public:
  struct Core;

  // The file read and parsed; any failure is the Model error
  // "Failed to load tokenizer: {}" with an empty model id.
  [[nodiscard]] static Result<Tokenizer> from_file(const std::filesystem::path& path);
  [[nodiscard]] static Result<Tokenizer> from_json(std::string_view text);

  // A copy truncating every sequence (longest first, on the right, no
  // stride) so that with its special tokens it holds at most max_length
  // tokens; nullopt turns truncation off. A length that cannot even hold
  // the special tokens is refused.
  [[nodiscard]] Result<Tokenizer> with_truncation(std::optional<std::size_t> max_length) const;
  Tokenizer with_padding(std::optional<PaddingParams> padding) const;

  std::optional<std::size_t> truncation() const { return truncation_; }
  const std::optional<PaddingParams>& padding() const { return padding_; }

  [[nodiscard]] Result<Encoding> encode(std::string_view text,
                                        bool add_special_tokens = true) const;
  [[nodiscard]] Result<Encoding> encode_pair(std::string_view first, std::string_view second,
                                             bool add_special_tokens = true) const;
  // Every text encoded, on up to `threads` threads (0: one per core), the
  // rows in input order, padded as configured. The first failing text's
  // error is returned.
  [[nodiscard]] Result<TokenBatch> encode_batch(const std::vector<std::string_view>& texts,
                                                bool add_special_tokens = true,
                                                unsigned threads = 0) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  explicit Tokenizer(std::shared_ptr<const Core> core) : core_(std::move(core)) {}

 private:
  [[nodiscard]] Result<Encoding> encode_sequences(std::string_view first,
                                                  std::optional<std::string_view> second,
                                                  bool add_special_tokens) const;

  std::shared_ptr<const Core> core_;
  std::optional<std::size_t> truncation_;
  std::optional<PaddingParams> padding_;
};

}  // namespace tavro::tokenizers
