#include "platform/tokenizers/unicode.h"

#include <utf8proc.h>

#include "base/utf8.h"

#include <algorithm>

namespace tavro::tokenizers {

char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b >> 5) == 0x6) {
    len = 2;
    return ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
  }
  if ((b >> 4) == 0xE) {
    len = 3;
    return ((b & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3F);
  }
  len = 4;
  return ((b & 0x07) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) |
         (static_cast<unsigned char>(text[i + 3]) & 0x3F);
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0, len = 0; i < text.size(); i += len)
    out.push_back(decode_at(text, i, len));
  return out;
}

std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {
utf8proc_category_t category(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
}  // namespace

bool is_whitespace(char32_t c) {
  return is_white_space(c);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  switch (category(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return true;
    default: return false;
  }
}

bool is_other(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS: return true;
    default: return false;
  }
}

bool is_mark_nonspacing(char32_t c) {
  return category(c) == UTF8PROC_CATEGORY_MN;
}

bool is_mark(char32_t c) {
  const auto k = category(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

bool is_numeric(char32_t c) {
  const auto k = category(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool is_alphanumeric(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return is_numeric(c);
  }
}

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::vector<char32_t> to_lower(char32_t c) {
  // The one unconditional one-to-many lower-case mapping.
  if (c == 0x130) return {U'i', 0x307};
  return {static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)))};
}

namespace {

int combining_class(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class;
}

std::vector<char32_t> decompose(char32_t c, bool compat) {
  // ASCII is its own decomposition in every form.
  if (c < 0x80) return {c};
  utf8proc_int32_t buf[32];
  int last_boundclass = 0;
  auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | (compat ? UTF8PROC_COMPAT : 0));
  const auto n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 32, options, &last_boundclass);
  if (n <= 0 || n > 32) return {c};
  return std::vector<char32_t>(buf, buf + n);
}

// A character that may compose with what precedes it although it is a
// starter (Hangul vowel and trailing jamo).
bool composes_backwards(char32_t c) {
  return (c >= 0x1161 && c <= 0x1175) || (c >= 0x11A8 && c <= 0x11C2) || [&] {
    const auto index = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->comb_index;
    return index != UINT16_MAX && index >= 0x8000;
  }();
}

// Changes for k input characters rewritten into `out`: kept positions
// replace, extra ones are inserted, missing ones are dropped at the end.
void push_group(std::vector<Change>& changes, const std::vector<char32_t>& out, std::size_t k) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    int change = i < k ? 0 : 1;
    if (i + 1 == out.size() && out.size() < k) change = -static_cast<int>(k - out.size());
    changes.push_back({out[i], change});
  }
}

}  // namespace

std::vector<Change> normalize_changes(const std::vector<char32_t>& in, NormalForm form) {
  const bool compat = form == NormalForm::Nfkc || form == NormalForm::Nfkd;
  const bool compose = form == NormalForm::Nfc || form == NormalForm::Nfkc;
  std::vector<Change> changes;
  changes.reserve(in.size());
  if (std::all_of(in.begin(), in.end(), [](char32_t c) { return c < 0x80; })) {
    for (char32_t c : in) changes.push_back({c, 0});
    return changes;
  }
  // Work in groups that start at a starter which composes with nothing
  // before it: characters of different groups never interact.
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t j = i + 1;
    std::vector<char32_t> group = decompose(in[i], compat);
    while (j < in.size()) {
      auto d = decompose(in[j], compat);
      if (!d.empty() && combining_class(d.front()) == 0 && !composes_backwards(d.front())) break;
      group.insert(group.end(), d.begin(), d.end());
      ++j;
    }
    // Canonical ordering of each run of non-starters.
    for (std::size_t a = 0; a < group.size();) {
      if (combining_class(group[a]) == 0) {
        ++a;
        continue;
      }
      std::size_t b = a;
      while (b < group.size() && combining_class(group[b]) != 0) ++b;
      std::stable_sort(group.begin() + a, group.begin() + b, [](char32_t x, char32_t y) {
        return combining_class(x) < combining_class(y);
      });
      a = b;
    }
    if (compose && group.size() > 1) {
      std::vector<utf8proc_int32_t> buf(group.begin(), group.end());
      const auto n = utf8proc_normalize_utf32(buf.data(), static_cast<utf8proc_ssize_t>(buf.size()),
                                              static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE));
      if (n >= 0) group.assign(buf.begin(), buf.begin() + n);
    }
    push_group(changes, group, j - i);
    i = j;
  }
  return changes;
}

std::vector<std::size_t> grapheme_starts(const std::vector<char32_t>& chars) {
  std::vector<std::size_t> starts;
  utf8proc_int32_t state = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i == 0 ||
        utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(chars[i - 1]),
                                         static_cast<utf8proc_int32_t>(chars[i]), &state)) {
      starts.push_back(i);
    }
  }
  return starts;
}

}  // namespace tavro::tokenizers
