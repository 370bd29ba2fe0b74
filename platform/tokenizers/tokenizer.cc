#include "platform/tokenizers/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/utf8.h"
#include "platform/tokenizers/core.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

namespace {

// Longest first: the shorter sequence keeps as much as it can, up to half.
void truncate_pair(Sequence& a, Sequence* b, std::size_t max_length) {
  if (b == nullptr) {
    a.truncate(max_length);
    return;
  }
  if (a.size() + b->size() <= max_length) return;
  std::size_t n1 = a.size(), n2 = b->size();
  const bool swap = n1 > n2;
  if (swap) std::swap(n1, n2);
  n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
  if (n1 + n2 > max_length) {
    n1 = max_length / 2;
    n2 = n1 + max_length % 2;
  }
  if (swap) std::swap(n1, n2);
  a.truncate(n1);
  b->truncate(n2);
}

}  // namespace

Result<Tokenizer> Tokenizer::with_truncation(std::optional<std::size_t> max_length) const {
  Tokenizer copy = *this;
  if (max_length && core_->post_processor) {
    const std::size_t added = core_->post_processor->added_tokens(false);
    if (*max_length < added) {
      return std::unexpected(model_error(fmt::format(
          "truncation at {} tokens leaves no room for the {} special tokens", *max_length, added)));
    }
  }
  copy.truncation_ = max_length;
  return copy;
}

Tokenizer Tokenizer::with_padding(std::optional<PaddingParams> padding) const {
  Tokenizer copy = *this;
  copy.padding_ = std::move(padding);
  return copy;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& t : core_->added.tokens()) {
    if (t.content == token) return t.id;
  }
  return core_->model->token_to_id(token);
}

namespace {

Result<Sequence> encode_one(const Tokenizer::Core& core, std::string_view text) {
  if (!valid_utf8(text)) return std::unexpected(model_error("text to encode is not valid UTF-8"));
  std::vector<Piece> pieces;
  pieces.push_back({NormalizedString(std::string(text)), std::nullopt});
  if (!core.added.empty()) core.added.split(pieces, false);
  for (auto& piece : pieces) {
    if (piece.tokens || !core.normalizer) continue;
    if (auto st = core.normalizer->normalize(piece.text); !st)
      return std::unexpected(std::move(st.error()));
  }
  std::erase_if(pieces, [](const Piece& p) { return !p.tokens && p.text.empty(); });
  if (!core.added.empty()) core.added.split(pieces, true);
  if (core.pre_tokenizer) {
    if (auto st = core.pre_tokenizer->pre_tokenize(pieces); !st)
      return std::unexpected(std::move(st.error()));
  }
  Sequence seq;
  for (auto& piece : pieces) {
    if (!piece.tokens) {
      auto tokens = core.model->tokenize(piece.text.get());
      if (!tokens) return std::unexpected(std::move(tokens.error()));
      piece.tokens = std::move(*tokens);
    }
    for (auto& t : *piece.tokens) {
      seq.push(t.id, std::move(t.value), piece.text.original_span(t.start, t.end), false);
    }
  }
  return seq;
}

}  // namespace

Result<Encoding> Tokenizer::encode_sequences(std::string_view first,
                                             std::optional<std::string_view> second,
                                             bool add_special_tokens) const {
  auto a = encode_one(*core_, first);
  if (!a) return std::unexpected(std::move(a.error()));
  std::optional<Sequence> b;
  if (second) {
    auto encoded = encode_one(*core_, *second);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    b = std::move(*encoded);
  }
  if (truncation_) {
    // Each sequence alone is first held to the limit, then the pair shares
    // what the special tokens leave.
    a->truncate(*truncation_);
    if (b) b->truncate(*truncation_);
    std::size_t limit = *truncation_;
    if (add_special_tokens && core_->post_processor) {
      const std::size_t added = core_->post_processor->added_tokens(b.has_value());
      limit = limit > added ? limit - added : 0;
    }
    truncate_pair(*a, b ? &*b : nullptr, limit);
  }
  std::vector<Sequence> parts;
  parts.push_back(std::move(*a));
  if (b) parts.push_back(std::move(*b));
  if (core_->post_processor)
    parts = core_->post_processor->process(std::move(parts), add_special_tokens);
  Sequence seq;
  for (const auto& part : parts) seq.append(part);
  Encoding out;
  out.ids = std::move(seq.ids);
  out.attention_mask.assign(out.ids.size(), 1);
  out.offsets = std::move(seq.offsets);
  return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return encode_sequences(text, std::nullopt, add_special_tokens);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                        bool add_special_tokens) const {
  return encode_sequences(first, second, add_special_tokens);
}

Result<TokenBatch> Tokenizer::encode_batch(const std::vector<std::string_view>& texts,
                                           bool add_special_tokens, unsigned threads) const {
  std::vector<std::optional<Result<Encoding>>> results(texts.size());
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Small batches are not worth a thread each.
  const std::size_t workers = std::min<std::size_t>(threads, (texts.size() + 15) / 16);
  // Workers take small runs of texts as they go, so that a slow thread
  // (a long text, a busy core) does not hold the batch back.
  constexpr std::size_t kRun = 8;
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (;;) {
      const std::size_t from = next.fetch_add(kRun);
      if (from >= texts.size()) return;
      const std::size_t to = std::min(texts.size(), from + kRun);
      for (std::size_t i = from; i < to; ++i) results[i] = encode(texts[i], add_special_tokens);
    }
  };
  if (workers <= 1) {
    run();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(run);
  }
  TokenBatch batch;
  batch.ids.reserve(texts.size());
  batch.attention_mask.reserve(texts.size());
  batch.offsets.reserve(texts.size());
  std::size_t longest = 0;
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(r->error()));
    Encoding& e = **r;
    longest = std::max(longest, e.ids.size());
    batch.ids.push_back(std::move(e.ids));
    batch.attention_mask.push_back(std::move(e.attention_mask));
    batch.offsets.push_back(std::move(e.offsets));
  }
  if (padding_) {
    for (std::size_t row = 0; row < batch.size(); ++row) {
      batch.ids[row].resize(longest, padding_->pad_id);
      batch.attention_mask[row].resize(longest, 0);
      batch.offsets[row].resize(longest, Offsets{0, 0});
    }
    batch.padded_length = longest;
  }
  return batch;
}

}  // namespace tavro::tokenizers
