#include "platform/tokenizers/normalized_string.h"

#include <algorithm>

namespace tavro::tokenizers {

NormalizedString::NormalizedString(std::string text, std::size_t shift)
    : normalized_(std::move(text)), shift_(shift) {
  align_.resize(normalized_.size());
  for (std::size_t i = 0, len = 0; i < normalized_.size(); i += len) {
    decode_at(normalized_, i, len);
    for (std::size_t k = 0; k < len; ++k) align_[i + k] = {shift + i, shift + i + len};
  }
}

void NormalizedString::transform(const std::vector<Change>& changes, std::size_t initial_removed) {
  transform_range(0, normalized_.size(), changes, initial_removed);
}

void NormalizedString::transform_range(std::size_t start, std::size_t end,
                                       const std::vector<Change>& changes,
                                       std::size_t initial_removed) {
  std::size_t offset = start;
  for (std::size_t n = 0, len = 0; n < initial_removed && offset < end; ++n) {
    decode_at(normalized_, offset, len);
    offset += len;
  }
  std::string out;
  std::vector<Span> align;
  out.reserve(end - start);
  align.reserve(end - start);
  for (const auto& ch : changes) {
    Span a{0, 0};
    if (ch.change > 0) {
      // An inserted character belongs to whatever precedes it.
      if (offset >= 1) a = align_[offset - 1];
    } else if (offset < end) {
      a = align_[offset];
      std::size_t len = 0;
      decode_at(normalized_, offset, len);
      offset += len;
      for (int k = 0; k < -ch.change && offset < end; ++k) {
        decode_at(normalized_, offset, len);
        offset += len;
      }
    } else if (offset >= 1) {
      a = align_[offset - 1];
    }
    const std::size_t before = out.size();
    append_utf8(out, ch.c);
    align.insert(align.end(), out.size() - before, a);
  }
  std::string text = normalized_.substr(0, start);
  text += out;
  text += normalized_.substr(end);
  std::vector<Span> spans(align_.begin(), align_.begin() + start);
  spans.insert(spans.end(), align.begin(), align.end());
  spans.insert(spans.end(), align_.begin() + end, align_.end());
  normalized_ = std::move(text);
  align_ = std::move(spans);
}

void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
  std::vector<Change> changes;
  changes.reserve(normalized_.size());
  std::size_t removed = 0, removed_start = 0;
  bool have_last = false;
  char32_t last = 0;
  for (std::size_t i = 0, len = 0; i < normalized_.size(); i += len) {
    const char32_t c = decode_at(normalized_, i, len);
    if (keep(c)) {
      if (have_last) {
        changes.push_back({last, -static_cast<int>(removed)});
      } else {
        removed_start = removed;
      }
      last = c;
      have_last = true;
      removed = 0;
    } else {
      ++removed;
    }
  }
  if (have_last) {
    changes.push_back({last, -static_cast<int>(removed)});
  } else {
    removed_start = removed;
  }
  transform(changes, removed_start);
}

void NormalizedString::map(const std::function<char32_t(char32_t)>& f) {
  std::vector<Change> changes;
  changes.reserve(normalized_.size());
  for (std::size_t i = 0, len = 0; i < normalized_.size(); i += len) {
    changes.push_back({f(decode_at(normalized_, i, len)), 0});
  }
  transform(changes);
}

void NormalizedString::lowercase() {
  std::vector<Change> changes;
  changes.reserve(normalized_.size());
  for (std::size_t i = 0, len = 0; i < normalized_.size(); i += len) {
    const auto lower = to_lower(decode_at(normalized_, i, len));
    for (std::size_t k = 0; k < lower.size(); ++k) changes.push_back({lower[k], k > 0 ? 1 : 0});
  }
  transform(changes);
}

void NormalizedString::prepend(std::string_view text) {
  if (normalized_.empty() || text.empty()) return;
  std::size_t len = 0;
  const char32_t next = decode_at(normalized_, 0, len);
  std::vector<Change> changes;
  const auto chars = code_points(text);
  for (std::size_t k = 0; k < chars.size(); ++k) changes.push_back({chars[k], k != 0 ? 1 : 0});
  changes.push_back({next, 1});
  transform_range(0, len, changes, 0);
}

void NormalizedString::strip(bool left, bool right) {
  const auto chars = code_points(normalized_);
  std::size_t lead = 0, trail = 0;
  if (left) {
    while (lead < chars.size() && is_whitespace(chars[lead])) ++lead;
  }
  if (right) {
    while (trail < chars.size() - lead && is_whitespace(chars[chars.size() - 1 - trail])) ++trail;
  }
  if (lead == 0 && trail == 0) return;
  std::vector<Change> changes;
  for (std::size_t k = lead; k < chars.size() - trail; ++k) {
    changes.push_back({chars[k], k + 1 == chars.size() - trail ? -static_cast<int>(trail) : 0});
  }
  transform(changes, lead);
}

void NormalizedString::replace(const std::vector<Match>& matches, std::string_view content) {
  // The replacement belongs to the last character it replaces.
  std::string out;
  std::vector<Span> align;
  out.reserve(normalized_.size());
  align.reserve(normalized_.size());
  std::size_t at = 0;
  for (const auto& m : matches) {
    if (!m.is_match || m.start >= m.end) continue;
    out.append(normalized_, at, m.start - at);
    align.insert(align.end(), align_.begin() + at, align_.begin() + m.start);
    out.append(content);
    align.insert(align.end(), content.size(), align_[m.end - 1]);
    at = m.end;
  }
  if (at == 0 && out.empty()) return;
  out.append(normalized_, at, std::string::npos);
  align.insert(align.end(), align_.begin() + at, align_.end());
  normalized_ = std::move(out);
  align_ = std::move(align);
}

Span NormalizedString::original_span(std::size_t start, std::size_t end) const {
  if (start >= end || end > align_.size()) {
    if (normalized_.empty() && start == 0 && end == 0) return {shift_, shift_};
    const std::size_t at = start < align_.size() ? align_[start].first
                           : align_.empty()      ? shift_
                                                 : align_.back().second;
    return {at, at};
  }
  return {align_[start].first, align_[end - 1].second};
}

NormalizedString NormalizedString::slice(std::size_t start, std::size_t end) const {
  NormalizedString out;
  out.normalized_ = normalized_.substr(start, end - start);
  out.align_.assign(align_.begin() + start, align_.begin() + end);
  out.shift_ = start < end ? align_[start].first : shift_;
  return out;
}

std::vector<NormalizedString> NormalizedString::split(std::vector<Match> matches,
                                                      SplitBehavior behavior) const {
  struct Piece {
    std::size_t start, end;
    bool remove;
  };
  std::vector<Piece> pieces;
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& m : matches) pieces.push_back({m.start, m.end, false});
      break;
    case SplitBehavior::Removed:
      for (const auto& m : matches) pieces.push_back({m.start, m.end, m.is_match});
      break;
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& m : matches) {
        if (m.is_match == previous && !pieces.empty()) {
          pieces.back().end = m.end;
        } else {
          pieces.push_back({m.start, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& m : matches) {
        if (m.is_match && !previous && !pieces.empty()) {
          pieces.back().end = m.end;
        } else {
          pieces.push_back({m.start, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        if (it->is_match && !previous && !pieces.empty()) {
          pieces.back().start = it->start;
        } else {
          pieces.push_back({it->start, it->end, false});
        }
        previous = it->is_match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
  }
  std::vector<NormalizedString> out;
  out.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (!p.remove && p.start < p.end) out.push_back(slice(p.start, p.end));
  }
  return out;
}

}  // namespace tavro::tokenizers
