#include "platform/tokenizers/bpe.h"

#include <fmt/format.h>

#include <queue>

#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

Result<std::unique_ptr<Bpe>> Bpe::build(
    std::unordered_map<std::string, std::uint32_t> vocab,
    const std::vector<std::pair<std::string, std::string>>& merges, BpeOptions options) {
  std::unique_ptr<Bpe> bpe(new Bpe());
  std::uint32_t max_id = 0;
  for (const auto& [token, id] : vocab) max_id = std::max(max_id, id);
  if (!vocab.empty() && max_id >= kMaxVocabularySize) {
    return std::unexpected(model_error(fmt::format(
        "vocabulary id {} is beyond the bound of {} entries", max_id, kMaxVocabularySize)));
  }
  bpe->vocab_r_.resize(vocab.empty() ? 0 : std::size_t{max_id} + 1);
  for (const auto& [token, id] : vocab) bpe->vocab_r_[id] = token;
  bpe->merges_.reserve(merges.size());
  const std::string prefix = options.continuing_subword_prefix.value_or("");
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    auto ia = vocab.find(a);
    if (ia == vocab.end())
      return std::unexpected(model_error(fmt::format("Merge token `{}` out of vocabulary", a)));
    auto ib = vocab.find(b);
    if (ib == vocab.end())
      return std::unexpected(model_error(fmt::format("Merge token `{}` out of vocabulary", b)));
    const std::string merged =
        a + (!prefix.empty() && b.starts_with(prefix) ? b.substr(prefix.size()) : b);
    auto im = vocab.find(merged);
    if (im == vocab.end()) {
      return std::unexpected(
          model_error(fmt::format("Merge token `{}` out of vocabulary", merged)));
    }
    const std::uint64_t key = (std::uint64_t{ia->second} << 32) | ib->second;
    bpe->merges_[key] = {static_cast<std::uint32_t>(rank), im->second};
  }
  bpe->vocab_ = std::move(vocab);
  bpe->options_ = std::move(options);
  return bpe;
}

std::optional<std::uint32_t> Bpe::token_to_id(std::string_view token) const {
  auto it = vocab_.find(std::string(token));
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

namespace {

struct Symbol {
  std::uint32_t id;
  std::int64_t prev;
  std::int64_t next;
  std::size_t len;  // bytes of the piece; 0 once merged into its left neighbour
};

struct Candidate {
  std::uint32_t rank;
  std::size_t pos;
  std::uint32_t new_id;
  bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

}  // namespace

Result<std::vector<Token>> Bpe::tokenize(std::string_view piece) const {
  std::vector<Token> out;
  if (piece.empty()) return out;
  if (options_.ignore_merges) {
    if (auto it = vocab_.find(std::string(piece)); it != vocab_.end()) {
      out.push_back({it->second, std::string(piece), 0, piece.size()});
      return out;
    }
  }
  std::vector<Symbol> symbols;
  symbols.reserve(piece.size());
  auto add = [&](std::uint32_t id, std::size_t len) {
    const auto n = static_cast<std::int64_t>(symbols.size());
    symbols.push_back({id, n - 1, n + 1, len});
  };
  // A pending unknown token: its id and the bytes it covers so far.
  bool unk = false;
  std::uint32_t unk_id = 0;
  std::size_t unk_len = 0;
  std::string key;
  for (std::size_t i = 0, len = 0; i < piece.size(); i += len) {
    decode_at(piece, i, len);
    key.clear();
    if (options_.continuing_subword_prefix && i > 0) key += *options_.continuing_subword_prefix;
    key.append(piece.substr(i, len));
    if (options_.end_of_word_suffix && i + len == piece.size()) key += *options_.end_of_word_suffix;
    if (auto it = vocab_.find(key); it != vocab_.end()) {
      if (unk) {
        add(unk_id, unk_len);
        unk = false;
      }
      add(it->second, len);
      continue;
    }
    if (options_.byte_fallback) {
      std::vector<std::uint32_t> ids;
      for (std::size_t k = 0; k < len; ++k) {
        auto it = vocab_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(piece[i + k])));
        if (it == vocab_.end()) break;
        ids.push_back(it->second);
      }
      if (ids.size() == len) {
        if (unk) {
          add(unk_id, unk_len);
          unk = false;
        }
        for (auto id : ids) add(id, 1);
        continue;
      }
    }
    if (options_.unk_token) {
      auto it = vocab_.find(*options_.unk_token);
      if (it == vocab_.end()) {
        return std::unexpected(model_error(
            fmt::format("unknown token '{}' is not in the vocabulary", *options_.unk_token)));
      }
      if (unk && options_.fuse_unk) {
        unk_len += len;
      } else {
        if (unk) add(unk_id, unk_len);
        unk = true;
        unk_id = it->second;
        unk_len = len;
      }
    }
    // Without an unknown token a character outside the vocabulary yields nothing.
  }
  if (unk) add(unk_id, unk_len);
  if (!symbols.empty()) symbols.back().next = static_cast<std::int64_t>(symbols.size());

  auto rank_of = [&](std::uint32_t a,
                     std::uint32_t b) -> const std::pair<std::uint32_t, std::uint32_t>* {
    auto it = merges_.find((std::uint64_t{a} << 32) | b);
    return it == merges_.end() ? nullptr : &it->second;
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (auto m = rank_of(symbols[i].id, symbols[i + 1].id)) queue.push({m->first, i, m->second});
  }
  const auto n = static_cast<std::int64_t>(symbols.size());
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[top.pos];
    if (left.len == 0 || left.next >= n) continue;
    const auto next_pos = static_cast<std::size_t>(left.next);
    const Symbol right = symbols[next_pos];
    // A stale entry: one of the two has merged since it was queued.
    auto m = rank_of(left.id, right.id);
    if (m == nullptr || m->second != top.new_id) continue;
    left.id = top.new_id;
    left.len += right.len;
    left.next = right.next;
    symbols[next_pos].len = 0;
    if (right.next < n)
      symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::int64_t>(top.pos);
    if (left.prev >= 0) {
      const auto prev = static_cast<std::size_t>(left.prev);
      if (auto pm = rank_of(symbols[prev].id, left.id)) queue.push({pm->first, prev, pm->second});
    }
    if (left.next < n) {
      if (auto nm = rank_of(left.id, symbols[static_cast<std::size_t>(left.next)].id)) {
        queue.push({nm->first, top.pos, nm->second});
      }
    }
  }
  std::size_t at = 0;
  for (const auto& s : symbols) {
    if (s.len == 0) continue;
    out.push_back({s.id, s.id < vocab_r_.size() ? vocab_r_[s.id] : std::string(), at, at + s.len});
    at += s.len;
  }
  return out;
}

}  // namespace tavro::tokenizers
