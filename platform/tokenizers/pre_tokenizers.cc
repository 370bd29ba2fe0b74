#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/tokenizers/byte_level.h"
#include "platform/tokenizers/component.h"
#include "platform/tokenizers/json_fields.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

Result<Pattern> parse_pattern(const nlohmann::json& j);

namespace {

using nlohmann::json;

// The GPT-2 split: contractions, letter runs, digit runs, other runs, each
// with one optional leading blank, and white space.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Word characters as the files' own engine reads \w: letters, letter
// numbers, marks, decimal digits, connectors and the two join controls.
constexpr std::string_view kWordPattern =
    R"([\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]+|[^\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}\s]+)";

Status split_with(std::vector<Piece>& pieces, const Pattern& pattern, SplitBehavior behavior,
                  bool invert = false) {
  return split_pieces(pieces, [&](NormalizedString s) -> Result<std::vector<NormalizedString>> {
    auto matches = pattern.find_matches(s.get(), invert);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return s.split(std::move(*matches), behavior);
  });
}

// White space removed, each punctuation character a piece of its own: one
// pass doing what the two splits do in turn.
class BertPreTokenizer final : public PreTokenizer {
 public:
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_pieces(pieces, [](NormalizedString s) -> Result<std::vector<NormalizedString>> {
      std::vector<NormalizedString> out;
      const std::string& text = s.get();
      std::size_t word = 0;
      bool in_word = false;
      for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
        const char32_t c = decode_at(text, i, len);
        const bool blank = is_whitespace(c);
        if (blank || is_punctuation(c)) {
          if (in_word) out.push_back(s.slice(word, i));
          in_word = false;
          if (!blank) out.push_back(s.slice(i, i + len));
        } else if (!in_word) {
          word = i;
          in_word = true;
        }
      }
      if (in_word) out.push_back(s.slice(word, text.size()));
      return out;
    });
  }
};

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, std::shared_ptr<const Regex> re)
      : add_prefix_space_(add_prefix_space), re_(std::move(re)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    const Pattern pattern = re_ ? Pattern::regex(re_) : Pattern();
    auto st =
        split_pieces(pieces, [&](NormalizedString s) -> Result<std::vector<NormalizedString>> {
          if (add_prefix_space_ && !s.get().starts_with(' ')) s.prepend(" ");
          if (!re_) return std::vector<NormalizedString>{std::move(s)};
          auto matches = pattern.find_matches(s.get());
          if (!matches) return std::unexpected(std::move(matches.error()));
          return s.split(std::move(*matches), SplitBehavior::Isolated);
        });
    if (!st) return st;
    const auto& table = byte_to_symbol();
    for (auto& piece : pieces) {
      if (piece.tokens) continue;
      const std::string& text = piece.text.get();
      std::vector<Change> changes;
      changes.reserve(text.size());
      for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
        decode_at(text, i, len);
        for (std::size_t k = 0; k < len; ++k) {
          changes.push_back({table[static_cast<unsigned char>(text[i + k])], k > 0 ? 1 : 0});
        }
      }
      piece.text.transform(changes);
    }
    return {};
  }

 private:
  bool add_prefix_space_;
  std::shared_ptr<const Regex> re_;
};

class RegexSplit final : public PreTokenizer {
 public:
  RegexSplit(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_with(pieces, pattern_, behavior_, invert_);
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

enum class PrependScheme { Always, First, Never };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    static const Pattern blank = Pattern::literal(" ");
    const Pattern marker = Pattern::literal(replacement_);
    return split_pieces(pieces, [&](NormalizedString s) -> Result<std::vector<NormalizedString>> {
      auto blanks = blank.find_matches(s.get());
      if (!blanks) return std::unexpected(std::move(blanks.error()));
      s.replace(*blanks, replacement_);
      const bool starts = s.get().starts_with(replacement_);
      if ((scheme_ == PrependScheme::Always && !starts) ||
          (scheme_ == PrependScheme::First && !starts && s.original_shift() == 0)) {
        s.prepend(replacement_);
      }
      if (!split_) return std::vector<NormalizedString>{std::move(s)};
      auto matches = marker.find_matches(s.get());
      if (!matches) return std::unexpected(std::move(matches.error()));
      return s.split(std::move(*matches), SplitBehavior::MergedWithNext);
    });
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts)
      : parts_(std::move(parts)) {}
  Status pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& p : parts_) {
      if (auto st = p->pre_tokenize(pieces); !st) return st;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

Result<SplitBehavior> parse_behavior(const json& j, SplitBehavior fallback) {
  if (!j.is_string()) return fallback;
  const auto& s = j.get_ref<const std::string&>();
  if (s == "Removed") return SplitBehavior::Removed;
  if (s == "Isolated") return SplitBehavior::Isolated;
  if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (s == "Contiguous") return SplitBehavior::Contiguous;
  return std::unexpected(model_error(fmt::format("unsupported split behavior '{}'", s)));
}

Result<std::shared_ptr<const Regex>> shared_regex(std::string_view pattern) {
  return Regex::compile(std::string(pattern));
}

}  // namespace

Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const json& j) {
  if (!j.is_object()) return std::unexpected(model_error("pre_tokenizer is not an object"));
  const std::string type = j.value("type", "");
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "ByteLevel") {
    std::shared_ptr<const Regex> re;
    if (flag(j, "use_regex", true)) {
      auto compiled = shared_regex(kByteLevelPattern);
      if (!compiled) return std::unexpected(std::move(compiled.error()));
      re = std::move(*compiled);
    }
    return std::make_unique<ByteLevel>(flag(j, "add_prefix_space", true), std::move(re));
  }
  if (type == "Whitespace") {
    auto re = shared_regex(kWordPattern);
    if (!re) return std::unexpected(std::move(re.error()));
    return std::make_unique<RegexSplit>(Pattern::regex(std::move(*re)), SplitBehavior::Removed,
                                        true);
  }
  if (type == "WhitespaceSplit") {
    return std::make_unique<RegexSplit>(Pattern::chars(is_whitespace), SplitBehavior::Removed,
                                        false);
  }
  if (type == "Split") {
    auto pattern = parse_pattern(j.value("pattern", json()));
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    auto behavior = parse_behavior(j.value("behavior", json()), SplitBehavior::Isolated);
    if (!behavior) return std::unexpected(std::move(behavior.error()));
    return std::make_unique<RegexSplit>(std::move(*pattern), *behavior, flag(j, "invert", false));
  }
  if (type == "Punctuation") {
    auto behavior = parse_behavior(j.value("behavior", json()), SplitBehavior::Isolated);
    if (!behavior) return std::unexpected(std::move(behavior.error()));
    return std::make_unique<RegexSplit>(Pattern::chars(is_punctuation), *behavior, false);
  }
  if (type == "Digits") {
    return std::make_unique<RegexSplit>(
        Pattern::chars(is_numeric),
        flag(j, "individual_digits", false) ? SplitBehavior::Isolated : SplitBehavior::Contiguous,
        false);
  }
  if (type == "Metaspace") {
    std::string replacement = j.value("replacement", "\u2581");
    PrependScheme scheme = PrependScheme::Always;
    if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "always") {
        scheme = PrependScheme::Always;
      } else if (s == "first") {
        scheme = PrependScheme::First;
      } else if (s == "never") {
        scheme = PrependScheme::Never;
      } else {
        return std::unexpected(model_error(fmt::format("unsupported prepend_scheme '{}'", s)));
      }
    } else if (!flag(j, "add_prefix_space", true)) {
      scheme = PrependScheme::Never;
    }
    if (code_points(replacement).size() != 1) {
      return std::unexpected(model_error("Metaspace replacement must be one character"));
    }
    return std::make_unique<Metaspace>(std::move(replacement), scheme, flag(j, "split", true));
  }
  if (type == "Sequence") {
    auto parts = parse_list<PreTokenizer>(
        j, "pretokenizers", [](const json& part) { return parse_pre_tokenizer(part); });
    if (!parts) return std::unexpected(std::move(parts.error()));
    return std::make_unique<SequencePreTokenizer>(std::move(*parts));
  }
  return std::unexpected(model_error(fmt::format("unsupported pre_tokenizer type '{}'", type)));
}

}  // namespace tavro::tokenizers

namespace tavro::tokenizers {

std::unique_ptr<PreTokenizer> make_split_pre_tokenizer(Pattern pattern, SplitBehavior behavior,
                                                       bool invert) {
  return std::make_unique<RegexSplit>(std::move(pattern), behavior, invert);
}

}  // namespace tavro::tokenizers
