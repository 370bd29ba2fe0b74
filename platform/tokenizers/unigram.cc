#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/tokenizers/models.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

namespace {

// Below the lowest piece score: an unknown character is the last resort.
constexpr double kUnknownPenalty = 10.0;

class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> vocab, std::optional<std::uint32_t> unk_id,
          bool byte_fallback)
      : vocab_(std::move(vocab)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    min_score_ = std::numeric_limits<double>::infinity();
    for (std::uint32_t id = 0; id < vocab_.size(); ++id) {
      ids_[vocab_[id].first] = id;
      min_score_ = std::min(min_score_, vocab_[id].second);
    }
    for (const auto& [piece, id] : ids_) {
      if (!piece.empty()) sorted_.emplace_back(piece, id);
    }
    std::sort(sorted_.begin(), sorted_.end());
  }

  Result<std::vector<Token>> tokenize(std::string_view s) const override {
    std::vector<Token> out;
    if (s.empty()) return out;
    struct Node {
      std::uint32_t id = 0;
      double score = 0;
      std::optional<std::size_t> starts_at;
    };
    const double unk_score = min_score_ - kUnknownPenalty;
    std::vector<Node> best(s.size() + 1);
    for (std::size_t at = 0; at < s.size();) {
      const double here = best[at].score;
      std::size_t mblen = 0;
      decode_at(s, at, mblen);
      bool single = false;
      // Every vocabulary piece that starts here, shortest first.
      std::size_t lo = 0, hi = sorted_.size();
      for (std::size_t depth = 0; at + depth < s.size() && lo < hi; ++depth) {
        const char c = s[at + depth];
        auto cmp_lo = [&](const auto& e, char ch) {
          return e.first.size() <= depth ||
                 static_cast<unsigned char>(e.first[depth]) < static_cast<unsigned char>(ch);
        };
        auto cmp_hi = [&](char ch, const auto& e) {
          return e.first.size() > depth &&
                 static_cast<unsigned char>(ch) < static_cast<unsigned char>(e.first[depth]);
        };
        lo = static_cast<std::size_t>(
            std::lower_bound(sorted_.begin() + lo, sorted_.begin() + hi, c, cmp_lo) -
            sorted_.begin());
        hi = static_cast<std::size_t>(
            std::upper_bound(sorted_.begin() + lo, sorted_.begin() + hi, c, cmp_hi) -
            sorted_.begin());
        if (lo < hi && sorted_[lo].first.size() == depth + 1) {
          const std::size_t key_pos = at + depth + 1;
          const std::uint32_t id = sorted_[lo].second;
          const double candidate = here + vocab_[id].second;
          Node& target = best[key_pos];
          if (!target.starts_at || candidate > target.score) {
            target = {id, candidate, at};
          }
          if (depth + 1 == mblen) single = true;
        }
      }
      if (!single) {
        if (!unk_id_) return std::unexpected(model_error("the Unigram model has no unknown token"));
        Node& target = best[at + mblen];
        const double candidate = here + unk_score;
        if (!target.starts_at || candidate > target.score) target = {*unk_id_, candidate, at};
      }
      at += mblen;
    }
    // Back from the end; runs of unknown characters fuse into one token.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::optional<std::pair<std::size_t, std::size_t>> fused;
    for (std::size_t end = s.size(); end > 0;) {
      const Node& node = best[end];
      const std::size_t start = *node.starts_at;
      if (unk_id_ && node.id == *unk_id_) {
        fused = fused ? std::pair{start, fused->second} : std::pair{start, end};
      } else {
        if (fused) {
          ranges.push_back(*fused);
          fused.reset();
        }
        ranges.emplace_back(start, end);
      }
      end = start;
    }
    if (fused) ranges.push_back(*fused);
    std::reverse(ranges.begin(), ranges.end());
    for (const auto& [start, end] : ranges) {
      const std::string piece(s.substr(start, end - start));
      if (auto it = ids_.find(piece); it != ids_.end()) {
        out.push_back({it->second, piece, start, end});
        continue;
      }
      if (byte_fallback_) {
        std::vector<Token> bytes;
        for (std::size_t k = start; k < end; ++k) {
          auto it = ids_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(s[k])));
          if (it == ids_.end()) break;
          bytes.push_back({it->second, it->first, k, k + 1});
        }
        if (bytes.size() == end - start) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_id_) return std::unexpected(model_error("the Unigram model has no unknown token"));
      out.push_back({*unk_id_, piece, start, end});
    }
    return out;
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::vector<std::pair<std::string, double>> vocab_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::pair<std::string, std::uint32_t>> sorted_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  double min_score_ = 0;
};

}  // namespace

Result<std::unique_ptr<Model>> make_unigram(std::vector<std::pair<std::string, double>> vocab,
                                            std::optional<std::uint32_t> unk_id,
                                            bool byte_fallback) {
  if (unk_id && *unk_id >= vocab.size()) {
    return std::unexpected(model_error("the Unigram unknown token id is outside the vocabulary"));
  }
  return std::make_unique<Unigram>(std::move(vocab), unk_id, byte_fallback);
}

}  // namespace tavro::tokenizers
