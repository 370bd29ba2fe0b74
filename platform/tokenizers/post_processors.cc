#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/tokenizers/byte_level.h"
#include "platform/tokenizers/component.h"
#include "platform/tokenizers/json_fields.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

void Sequence::truncate(std::size_t n) {
  if (n >= ids.size()) return;
  ids.resize(n);
  tokens.resize(n);
  offsets.resize(n);
  special.resize(n);
}

void Sequence::append(const Sequence& o) {
  ids.insert(ids.end(), o.ids.begin(), o.ids.end());
  tokens.insert(tokens.end(), o.tokens.begin(), o.tokens.end());
  offsets.insert(offsets.end(), o.offsets.begin(), o.offsets.end());
  special.insert(special.end(), o.special.begin(), o.special.end());
}

namespace {

using nlohmann::json;

// Offsets of byte-level tokens leave out the blanks the token starts or
// ends with, except the blank added in front of the first word.
void trim_offsets(Sequence& seq, bool add_prefix_space) {
  auto count_blanks = [&](const std::string& token, bool from_end) {
    const auto chars = code_points(token);
    std::size_t n = 0;
    const char32_t marker = byte_to_symbol()[' '];
    for (std::size_t k = 0; k < chars.size(); ++k) {
      const char32_t c = from_end ? chars[chars.size() - 1 - k] : chars[k];
      if (c != marker && !is_whitespace(c)) break;
      ++n;
    }
    return n;
  };
  for (std::size_t i = 0; i < seq.size(); ++i) {
    auto& [start, end] = seq.offsets[i];
    std::size_t leading = count_blanks(seq.tokens[i], false);
    const std::size_t trailing = count_blanks(seq.tokens[i], true);
    if (leading == 0 && trailing == 0) continue;
    if (leading > 0) {
      const bool is_first = i == 0 || start == 0;
      if (is_first && add_prefix_space && leading == 1) leading = 0;
      start = std::min(start + leading, end);
    }
    if (trailing > 0 && end >= trailing) end = std::max(end - trailing, start);
  }
}

struct SpecialToken {
  std::string token;
  std::uint32_t id;
};

Result<SpecialToken> parse_pair(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() ||
      !(*it)[1].is_number_unsigned()) {
    return std::unexpected(
        model_error(fmt::format("post_processor {} is not a [token, id] pair", key)));
  }
  return SpecialToken{(*it)[0].get<std::string>(), (*it)[1].get<std::uint32_t>()};
}

// [CLS] A [SEP] and [CLS] A [SEP] B [SEP]; the RoBERTa form doubles the
// separator between a pair and trims byte-level offsets first.
class ClsSepProcessing final : public PostProcessor {
 public:
  ClsSepProcessing(SpecialToken sep, SpecialToken cls, bool roberta, bool trim,
                   bool add_prefix_space)
      : sep_(std::move(sep)),
        cls_(std::move(cls)),
        roberta_(roberta),
        trim_(trim),
        add_prefix_space_(add_prefix_space) {}
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? (roberta_ ? 4 : 3) : 2; }
  std::vector<Sequence> process(std::vector<Sequence> seqs, bool add_special) const override {
    if (trim_) {
      for (auto& seq : seqs) trim_offsets(seq, add_prefix_space_);
    }
    if (!add_special) return seqs;
    Sequence out;
    out.push(cls_.id, cls_.token, {0, 0}, true);
    out.append(seqs[0]);
    out.push(sep_.id, sep_.token, {0, 0}, true);
    if (seqs.size() > 1) {
      if (roberta_) out.push(sep_.id, sep_.token, {0, 0}, true);
      out.append(seqs[1]);
      out.push(sep_.id, sep_.token, {0, 0}, true);
    }
    return {std::move(out)};
  }

 private:
  SpecialToken sep_, cls_;
  bool roberta_, trim_, add_prefix_space_;
};

class ByteLevelProcessing final : public PostProcessor {
 public:
  ByteLevelProcessing(bool trim, bool add_prefix_space)
      : trim_(trim), add_prefix_space_(add_prefix_space) {}
  std::size_t added_tokens(bool) const override { return 0; }
  std::vector<Sequence> process(std::vector<Sequence> seqs, bool) const override {
    if (trim_) {
      for (auto& seq : seqs) trim_offsets(seq, add_prefix_space_);
    }
    return seqs;
  }

 private:
  bool trim_, add_prefix_space_;
};

// A template piece: a special token (its ids) or sequence A or B.
struct TemplatePiece {
  bool is_sequence = false;
  bool second = false;
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

Result<std::vector<TemplatePiece>> parse_template(const json& j, const json& specials) {
  std::vector<TemplatePiece> out;
  if (!j.is_array()) return std::unexpected(model_error("template is not a list"));
  for (const auto& item : j) {
    TemplatePiece piece;
    if (item.contains("Sequence")) {
      piece.is_sequence = true;
      piece.second = item["Sequence"].value("id", "A") == "B";
    } else if (item.contains("SpecialToken")) {
      const std::string name = item["SpecialToken"].value("id", "");
      auto it = specials.find(name);
      if (it == specials.end()) {
        return std::unexpected(
            model_error(fmt::format("template special token '{}' is not defined", name)));
      }
      for (const auto& id : it->value("ids", json::array()))
        piece.ids.push_back(id.get<std::uint32_t>());
      for (const auto& t : it->value("tokens", json::array()))
        piece.tokens.push_back(t.get<std::string>());
      if (piece.ids.size() != piece.tokens.size()) {
        return std::unexpected(model_error(
            fmt::format("template special token '{}' has unequal ids and tokens", name)));
      }
    } else {
      return std::unexpected(
          model_error("template piece is neither a Sequence nor a SpecialToken"));
    }
    out.push_back(std::move(piece));
  }
  return out;
}

class TemplateProcessing final : public PostProcessor {
 public:
  TemplateProcessing(std::vector<TemplatePiece> single, std::vector<TemplatePiece> pair)
      : single_(std::move(single)), pair_(std::move(pair)) {}
  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    for (const auto& p : is_pair ? pair_ : single_) n += p.ids.size();
    return n;
  }
  std::vector<Sequence> process(std::vector<Sequence> seqs, bool add_special) const override {
    if (!add_special) return seqs;
    const bool pair = seqs.size() > 1;
    Sequence out;
    for (const auto& p : pair ? pair_ : single_) {
      if (p.is_sequence) {
        out.append(p.second && pair ? seqs[1] : seqs[0]);
      } else {
        for (std::size_t k = 0; k < p.ids.size(); ++k)
          out.push(p.ids[k], p.tokens[k], {0, 0}, true);
      }
    }
    return {std::move(out)};
  }

 private:
  std::vector<TemplatePiece> single_, pair_;
};

class SequenceProcessing final : public PostProcessor {
 public:
  explicit SequenceProcessing(std::vector<std::unique_ptr<PostProcessor>> parts)
      : parts_(std::move(parts)) {}
  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p->added_tokens(is_pair);
    return n;
  }
  std::vector<Sequence> process(std::vector<Sequence> seqs, bool add_special) const override {
    for (const auto& part : parts_) seqs = part->process(std::move(seqs), add_special);
    return seqs;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

}  // namespace

Result<std::unique_ptr<PostProcessor>> parse_post_processor(const json& j) {
  if (!j.is_object()) return std::unexpected(model_error("post_processor is not an object"));
  const std::string type = j.value("type", "");
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto sep = parse_pair(j, "sep");
    if (!sep) return std::unexpected(std::move(sep.error()));
    auto cls = parse_pair(j, "cls");
    if (!cls) return std::unexpected(std::move(cls.error()));
    const bool roberta = type == "RobertaProcessing";
    return std::make_unique<ClsSepProcessing>(std::move(*sep), std::move(*cls), roberta,
                                              roberta && flag(j, "trim_offsets", true),
                                              flag(j, "add_prefix_space", true));
  }
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelProcessing>(flag(j, "trim_offsets", true),
                                                 flag(j, "add_prefix_space", true));
  }
  if (type == "TemplateProcessing") {
    const json specials = j.value("special_tokens", json::object());
    auto single = parse_template(j.value("single", json::array()), specials);
    if (!single) return std::unexpected(std::move(single.error()));
    auto pair = parse_template(j.value("pair", json::array()), specials);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return std::make_unique<TemplateProcessing>(std::move(*single), std::move(*pair));
  }
  if (type == "Sequence") {
    auto parts = parse_list<PostProcessor>(
        j, "processors", [](const json& part) { return parse_post_processor(part); });
    if (!parts) return std::unexpected(std::move(parts.error()));
    return std::make_unique<SequenceProcessing>(std::move(*parts));
  }
  return std::unexpected(model_error(fmt::format("unsupported post_processor type '{}'", type)));
}

}  // namespace tavro::tokenizers
