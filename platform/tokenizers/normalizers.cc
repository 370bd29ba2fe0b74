#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/tokenizers/component.h"
#include "platform/tokenizers/json_fields.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

namespace {

using nlohmann::json;

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip_accents, bool lowercase)
      : clean_(clean), chinese_(chinese), strip_accents_(strip_accents), lowercase_(lowercase) {}
  Status normalize(NormalizedString& s) const override {
    if (clean_) {
      s.filter([](char32_t c) {
        return !(c == 0 || c == 0xFFFD || (!is_whitespace(c) && is_other(c)));
      });
      s.map([](char32_t c) { return is_whitespace(c) ? U' ' : c; });
    }
    if (chinese_) {
      std::vector<Change> changes;
      bool any = false;
      for (char32_t c : code_points(s.get())) {
        if (is_chinese(c)) {
          changes.push_back({U' ', 0});
          changes.push_back({c, 1});
          changes.push_back({U' ', 1});
          any = true;
        } else {
          changes.push_back({c, 0});
        }
      }
      if (any) s.transform(changes);
    }
    if (strip_accents_) {
      s.transform(normalize_changes(code_points(s.get()), NormalForm::Nfd));
      s.filter([](char32_t c) { return !is_mark_nonspacing(c); });
    }
    if (lowercase_) s.lowercase();
    return {};
  }

 private:
  bool clean_, chinese_, strip_accents_, lowercase_;
};

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(NormalForm form) : form_(form) {}
  Status normalize(NormalizedString& s) const override {
    s.transform(normalize_changes(code_points(s.get()), form_));
    return {};
  }

 private:
  NormalForm form_;
};

class Lowercase final : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    s.lowercase();
    return {};
  }
};

class StripAccents final : public Normalizer {
 public:
  Status normalize(NormalizedString& s) const override {
    s.filter([](char32_t c) { return !is_mark(c); });
    return {};
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  Status normalize(NormalizedString& s) const override {
    s.strip(left_, right_);
    return {};
  }

 private:
  bool left_, right_;
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  Status normalize(NormalizedString& s) const override {
    auto matches = pattern_.find_matches(s.get());
    if (!matches) return std::unexpected(std::move(matches.error()));
    s.replace(*matches, content_);
    return {};
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string text) : text_(std::move(text)) {}
  Status normalize(NormalizedString& s) const override {
    s.prepend(text_);
    return {};
  }

 private:
  std::string text_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts)
      : parts_(std::move(parts)) {}
  Status normalize(NormalizedString& s) const override {
    for (const auto& p : parts_) {
      if (auto st = p->normalize(s); !st) return st;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// The SentencePiece character map: a double-array trie over byte strings
// whose values index a block of NUL-terminated replacements.
class Precompiled final : public Normalizer {
 public:
  static Result<std::unique_ptr<Normalizer>> parse(std::string_view blob) {
    if (blob.size() < 4) return std::unexpected(model_error("Precompiled charsmap is too short"));
    std::uint32_t trie_bytes = 0;
    std::memcpy(&trie_bytes, blob.data(), 4);
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
      return std::unexpected(model_error("Precompiled charsmap has a bad trie size"));
    }
    auto p = std::make_unique<Precompiled>();
    p->units_.resize(trie_bytes / 4);
    std::memcpy(p->units_.data(), blob.data() + 4, trie_bytes);
    p->normalized_ = std::string(blob.substr(4 + trie_bytes));
    return std::unique_ptr<Normalizer>(std::move(p));
  }

  Status normalize(NormalizedString& s) const override {
    const std::string& text = s.get();
    const auto chars = code_points(text);
    const auto starts = grapheme_starts(chars);
    std::vector<Change> changes;
    changes.reserve(chars.size());
    bool modified = false;
    std::vector<std::size_t> byte_at(chars.size() + 1, 0);
    for (std::size_t i = 0; i < chars.size(); ++i)
      byte_at[i + 1] = byte_at[i] + utf8_length(chars[i]);
    for (std::size_t g = 0; g < starts.size(); ++g) {
      const std::size_t from = starts[g];
      const std::size_t to = g + 1 < starts.size() ? starts[g + 1] : chars.size();
      const std::string_view grapheme(text.data() + byte_at[from], byte_at[to] - byte_at[from]);
      if (grapheme.size() < 6) {
        if (auto norm = lookup(grapheme)) {
          modified = true;
          replace(changes, to - from, *norm);
          continue;
        }
      }
      for (std::size_t i = from; i < to; ++i) {
        const std::string_view part(text.data() + byte_at[i], byte_at[i + 1] - byte_at[i]);
        if (auto norm = lookup(part)) {
          modified = true;
          replace(changes, 1, *norm);
        } else {
          changes.push_back({chars[i], 0});
        }
      }
    }
    if (modified) s.transform(changes);
    return {};
  }

 private:
  static void replace(std::vector<Change>& changes, std::size_t old_count, std::string_view part) {
    const auto chars = code_points(part);
    for (char32_t c : chars) changes.push_back({c, 0});
    const long diff = static_cast<long>(chars.size()) - static_cast<long>(old_count);
    if (diff > 0) {
      for (long k = 0; k < diff; ++k) changes[changes.size() - 1 - k].change = 1;
    } else if (diff < 0 && !changes.empty()) {
      changes.back().change += static_cast<int>(diff);
    }
  }

  // The replacement of the shortest key that is a prefix of `chunk`.
  std::optional<std::string_view> lookup(std::string_view chunk) const {
    if (units_.empty()) return std::nullopt;
    std::size_t pos = 0;
    std::uint32_t unit = units_[0];
    pos ^= offset(unit);
    for (unsigned char c : chunk) {
      if (c == 0) break;
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (has_leaf(unit)) {
        if (pos >= units_.size()) return std::nullopt;
        const std::size_t index = units_[pos] & 0x7FFFFFFFu;
        if (index >= normalized_.size()) return std::nullopt;
        const std::size_t end = normalized_.find('\0', index);
        return std::string_view(normalized_)
            .substr(index, end == std::string::npos ? std::string::npos : end - index);
      }
    }
    return std::nullopt;
  }
  static std::size_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFFu); }
  static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1u) == 1u; }

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

Result<std::string> base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) {
      return std::unexpected(model_error("Precompiled charsmap is not valid base64"));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

Result<Pattern> parse_pattern(const json& j);

Result<std::unique_ptr<Normalizer>> parse_normalizer(const json& j) {
  if (!j.is_object()) return std::unexpected(model_error("normalizer is not an object"));
  const std::string type = j.value("type", "");
  std::unique_ptr<Normalizer> n;
  if (type == "BertNormalizer") {
    const bool lowercase = flag(j, "lowercase", true);
    n = std::make_unique<BertNormalizer>(flag(j, "clean_text", true),
                                         flag(j, "handle_chinese_chars", true),
                                         flag(j, "strip_accents", lowercase), lowercase);
  } else if (type == "NFC") {
    n = std::make_unique<UnicodeNormalizer>(NormalForm::Nfc);
  } else if (type == "NFD") {
    n = std::make_unique<UnicodeNormalizer>(NormalForm::Nfd);
  } else if (type == "NFKC") {
    n = std::make_unique<UnicodeNormalizer>(NormalForm::Nfkc);
  } else if (type == "NFKD") {
    n = std::make_unique<UnicodeNormalizer>(NormalForm::Nfkd);
  } else if (type == "Lowercase") {
    n = std::make_unique<Lowercase>();
  } else if (type == "StripAccents") {
    n = std::make_unique<StripAccents>();
  } else if (type == "Strip") {
    n = std::make_unique<Strip>(flag(j, "strip_left", true), flag(j, "strip_right", true));
  } else if (type == "Replace") {
    auto pattern = parse_pattern(j.value("pattern", json()));
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    n = std::make_unique<Replace>(std::move(*pattern), j.value("content", ""));
  } else if (type == "Prepend") {
    n = std::make_unique<Prepend>(j.value("prepend", ""));
  } else if (type == "Precompiled") {
    auto it = j.find("precompiled_charsmap");
    if (it == j.end() || it->is_null()) {
      n = std::make_unique<SequenceNormalizer>(std::vector<std::unique_ptr<Normalizer>>{});
    } else {
      if (!it->is_string())
        return std::unexpected(model_error("precompiled_charsmap is not a string"));
      auto blob = base64_decode(it->get_ref<const std::string&>());
      if (!blob) return std::unexpected(std::move(blob.error()));
      auto p = Precompiled::parse(*blob);
      if (!p) return std::unexpected(std::move(p.error()));
      n = std::move(*p);
    }
  } else if (type == "Sequence") {
    auto parts = parse_list<Normalizer>(j, "normalizers",
                                        [](const json& part) { return parse_normalizer(part); });
    if (!parts) return std::unexpected(std::move(parts.error()));
    n = std::make_unique<SequenceNormalizer>(std::move(*parts));
  } else {
    return std::unexpected(model_error(fmt::format("unsupported normalizer type '{}'", type)));
  }
  return n;
}

// A Split or Replace pattern: {"String": literal} or {"Regex": pattern}.
Result<Pattern> parse_pattern(const json& j) {
  if (j.is_object() && j.contains("String") && j["String"].is_string()) {
    return Pattern::literal(j["String"].get<std::string>());
  }
  if (j.is_object() && j.contains("Regex") && j["Regex"].is_string()) {
    auto re = Regex::compile(j["Regex"].get<std::string>());
    if (!re) return std::unexpected(std::move(re.error()));
    return Pattern::regex(std::move(*re));
  }
  return std::unexpected(model_error("pattern is neither a String nor a Regex"));
}

}  // namespace tavro::tokenizers
