#pragma once

// The CLIP byte-pair tokenizer of OpenCLIP checkpoints that ship no
// tokenizer.json, built from the gzip-compressed merge list
// (bpe_simple_vocab_16e6.txt.gz): 49,408 tokens (the 256 byte symbols, the
// same with "</w>", the 48,894 merges, then "<|startoftext|>" and
// "<|endoftext|>"), the CLIP split pattern, the start and end tokens around
// every text and padding with id 0. Text is neither lower-cased nor
// cleaned; a character that is no symbol of the alphabet yields no token.
// Every failure is a Model error with an empty model id.

#include <filesystem>
#include <string_view>

#include "base/tavro_error.h"
#include "platform/tokenizers/tokenizer.h"

namespace tavro::tokenizers {

// The inflated vocabulary may not exceed this (the real one is ~1.3 MB).
inline constexpr std::size_t kMaxClipVocabBytes = std::size_t{16} << 20;

[[nodiscard]] Result<Tokenizer> load_clip_bpe_vocab(const std::filesystem::path& path);
[[nodiscard]] Result<Tokenizer> build_clip_tokenizer(std::string_view text);

// Inflates one or more concatenated gzip members, refusing output beyond
// `cap` bytes as soon as it is reached.
[[nodiscard]] Result<std::string> gunzip_capped(std::string_view compressed, std::size_t cap);

}  // namespace tavro::tokenizers
