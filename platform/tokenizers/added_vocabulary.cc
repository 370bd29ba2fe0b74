#include "platform/tokenizers/added_vocabulary.h"

#include <algorithm>

#include "platform/tokenizers/unicode.h"

namespace tavro::tokenizers {

Result<AddedVocabulary> AddedVocabulary::build(std::vector<AddedToken> tokens,
                                               const Normalizer* normalizer) {
  AddedVocabulary v;
  v.tokens_ = std::move(tokens);
  for (std::size_t k = 0; k < v.tokens_.size(); ++k) {
    const auto& t = v.tokens_[k];
    if (t.content.empty()) continue;
    std::string text = t.content;
    if (t.normalized && normalizer != nullptr) {
      NormalizedString s(text);
      if (auto st = normalizer->normalize(s); !st) return std::unexpected(std::move(st.error()));
      text = s.get();
      if (text.empty()) continue;
    }
    const unsigned char first = static_cast<unsigned char>(text[0]);
    v.by_byte_[t.normalized ? 1 : 0][first].push_back({std::move(text), k});
  }
  for (auto& kind : v.by_byte_) {
    for (auto& list : kind) {
      std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        return a.text.size() > b.text.size();
      });
    }
  }
  return v;
}

namespace {

bool is_word_char(char32_t c) {
  return c == U'_' || is_alphanumeric(c) || is_mark(c);
}

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  std::size_t len = 0;
  return is_word_char(decode_at(s, at, len));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t len = 0;
  return is_word_char(decode_at(s, 0, len));
}

}  // namespace

void AddedVocabulary::split(std::vector<Piece>& pieces, bool normalized) const {
  const auto& index = by_byte_[normalized ? 1 : 0];
  std::vector<Piece> out;
  for (auto& piece : pieces) {
    if (piece.tokens) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::string& s = piece.text.get();
    std::size_t start_offset = 0;
    bool any = false;
    for (std::size_t i = 0; i < s.size();) {
      const Entry* found = nullptr;
      for (const auto& e : index[static_cast<unsigned char>(s[i])]) {
        if (s.compare(i, e.text.size(), e.text) == 0) {
          found = &e;
          break;
        }
      }
      if (found == nullptr) {
        ++i;
        continue;
      }
      const AddedToken& t = tokens_[found->token];
      std::size_t start = i, stop = i + found->text.size();
      i = stop;
      if (t.single_word) {
        const bool start_space =
            start == 0 || !ends_with_word(std::string_view(s).substr(0, start));
        const bool stop_space =
            stop == s.size() || !starts_with_word(std::string_view(s).substr(stop));
        if (!start_space || !stop_space) continue;
      }
      if (t.lstrip) {
        std::size_t at = start;
        while (at > 0) {
          std::size_t back = at - 1;
          while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
          std::size_t len = 0;
          if (!is_whitespace(decode_at(s, back, len))) break;
          at = back;
        }
        start = std::max(at, start_offset);
      }
      if (t.rstrip) {
        while (stop < s.size()) {
          std::size_t len = 0;
          if (!is_whitespace(decode_at(s, stop, len))) break;
          stop += len;
        }
        i = stop;
      }
      if (!any) out.reserve(out.size() + 3);
      any = true;
      if (start_offset < start)
        out.push_back({piece.text.slice(start_offset, start), std::nullopt});
      Piece token_piece{piece.text.slice(start, stop), std::vector<Token>{}};
      // The token's text is what it matched, stripped blanks included.
      token_piece.tokens->push_back({t.id, s.substr(start, stop - start), 0, stop - start});
      out.push_back(std::move(token_piece));
      start_offset = stop;
    }
    if (!any) {
      out.push_back(std::move(piece));
    } else if (start_offset < s.size()) {
      out.push_back({piece.text.slice(start_offset, s.size()), std::nullopt});
    }
  }
  pieces = std::move(out);
}

}  // namespace tavro::tokenizers
