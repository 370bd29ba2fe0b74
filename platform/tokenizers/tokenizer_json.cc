// Reading tokenizer.json: the file's components, its added tokens and the
// truncation and padding it may carry.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/tokenizers/bpe.h"
#include "platform/tokenizers/core.h"
#include "platform/tokenizers/json_fields.h"
#include "platform/tokenizers/models.h"
#include "platform/tokenizers/pattern.h"

namespace tavro::tokenizers {

namespace {

using nlohmann::json;

constexpr std::string_view kLoadFailed = "Failed to load tokenizer: {}";

TavroError load_error(const TavroError& cause) {
  if (const auto* m = std::get_if<TavroError::Model>(&cause.payload())) {
    return model_error(fmt::format(fmt::runtime(kLoadFailed), m->message));
  }
  return model_error(fmt::format(fmt::runtime(kLoadFailed), cause.display()));
}

// A first pass over the text that allocates nothing and stops at the first
// list or object holding more entries than any vocabulary may, so that no
// such container is ever built.
class EntryBound : public nlohmann::json_sax<json> {
 public:
  bool null() override { return count(); }
  bool boolean(bool) override { return count(); }
  bool number_integer(number_integer_t) override { return count(); }
  bool number_unsigned(number_unsigned_t) override { return count(); }
  bool number_float(number_float_t, const string_t&) override { return count(); }
  bool string(string_t&) override { return count(); }
  bool binary(binary_t&) override { return count(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
  std::string error;
  bool too_large = false;

 private:
  bool count() {
    if (!counts_.empty() && ++counts_.back() > kMaxVocabularySize) {
      too_large = true;
      return false;
    }
    return true;
  }
  bool open() {
    if (!count()) return false;
    counts_.push_back(0);
    return true;
  }
  bool close() {
    counts_.pop_back();
    return true;
  }
  std::vector<std::size_t> counts_;
};

Status check_vocabulary_size(std::size_t n) {
  if (n > kMaxVocabularySize) {
    return std::unexpected(model_error(fmt::format(
        "vocabulary has {} entries, above the bound of {} entries", n, kMaxVocabularySize)));
  }
  return {};
}

std::optional<std::string> optional_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::unordered_map<std::string, std::uint32_t>> parse_vocab_map(const json& j) {
  if (!j.is_object() && !j.is_null())
    return std::unexpected(model_error("model vocab is not an object"));
  if (auto st = check_vocabulary_size(j.size()); !st) return std::unexpected(std::move(st.error()));
  std::unordered_map<std::string, std::uint32_t> vocab;
  vocab.reserve(j.size());
  for (const auto& [token, id] : j.items()) {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() >= kMaxVocabularySize) {
      return std::unexpected(model_error(fmt::format(
          "vocab id of '{}' is not a number below the bound of {}", token, kMaxVocabularySize)));
    }
    vocab.emplace(token, id.get<std::uint32_t>());
  }
  return vocab;
}

Result<std::unique_ptr<Model>> parse_bpe(const json& j) {
  auto vocab = parse_vocab_map(field(j, "vocab"));
  if (!vocab) return std::unexpected(std::move(vocab.error()));
  const json& merges_json = field(j, "merges");
  if (!merges_json.is_null() && !merges_json.is_array())
    return std::unexpected(model_error("BPE merges is not a list"));
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(merges_json.size());
  for (const auto& m : merges_json) {
    if (m.is_string()) {
      const auto& s = m.get_ref<const std::string&>();
      const auto space = s.find(' ');
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos) {
        return std::unexpected(model_error(fmt::format("BPE merge '{}' is not two tokens", s)));
      }
      merges.emplace_back(s.substr(0, space), s.substr(space + 1));
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      merges.emplace_back(m[0].get<std::string>(), m[1].get<std::string>());
    } else {
      return std::unexpected(model_error("BPE merge is neither a string nor a pair"));
    }
  }
  if (auto dropout = j.find("dropout"); dropout != j.end() && !dropout->is_null() &&
                                        !(dropout->is_number() && dropout->get<double>() == 0.0)) {
    return std::unexpected(model_error("BPE dropout is not supported"));
  }
  BpeOptions options;
  options.unk_token = optional_string(j, "unk_token");
  options.continuing_subword_prefix = optional_string(j, "continuing_subword_prefix");
  options.end_of_word_suffix = optional_string(j, "end_of_word_suffix");
  options.fuse_unk = j.value("fuse_unk", false);
  options.byte_fallback = j.value("byte_fallback", false);
  options.ignore_merges = j.value("ignore_merges", false);
  auto bpe = Bpe::build(std::move(*vocab), merges, std::move(options));
  if (!bpe) return std::unexpected(std::move(bpe.error()));
  return std::unique_ptr<Model>(std::move(*bpe));
}

Result<std::unique_ptr<Model>> parse_word_piece(const json& j) {
  auto vocab = parse_vocab_map(field(j, "vocab"));
  if (!vocab) return std::unexpected(std::move(vocab.error()));
  return make_word_piece(std::move(*vocab), j.value("unk_token", "[UNK]"),
                         j.value("continuing_subword_prefix", "##"),
                         j.value("max_input_chars_per_word", std::size_t{100}));
}

Result<std::unique_ptr<Model>> parse_unigram(const json& j) {
  const json& vocab_json = field(j, "vocab");
  if (!vocab_json.is_array()) return std::unexpected(model_error("Unigram vocab is not a list"));
  if (auto st = check_vocabulary_size(vocab_json.size()); !st)
    return std::unexpected(std::move(st.error()));
  std::vector<std::pair<std::string, double>> vocab;
  vocab.reserve(vocab_json.size());
  for (const auto& e : vocab_json) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
      return std::unexpected(model_error("Unigram vocab entry is not a [piece, score] pair"));
    }
    vocab.emplace_back(e[0].get<std::string>(), e[1].get<double>());
  }
  std::optional<std::uint32_t> unk;
  if (auto it = j.find("unk_id"); it != j.end() && it->is_number_unsigned())
    unk = it->get<std::uint32_t>();
  return make_unigram(std::move(vocab), unk, j.value("byte_fallback", false));
}

}  // namespace

Result<std::unique_ptr<Model>> parse_model(const json& j) {
  if (!j.is_object()) return std::unexpected(model_error("model is not an object"));
  std::string type = j.value("type", "");
  if (type.empty()) {
    // Files written before models were tagged: told apart by their fields.
    if (j.contains("merges")) {
      type = "BPE";
    } else if (j.contains("vocab") && j["vocab"].is_array()) {
      type = "Unigram";
    } else if (j.contains("max_input_chars_per_word")) {
      type = "WordPiece";
    }
  }
  if (type == "BPE") return parse_bpe(j);
  if (type == "WordPiece") return parse_word_piece(j);
  if (type == "Unigram") return parse_unigram(j);
  return std::unexpected(model_error(fmt::format("unsupported model type '{}'", type)));
}

namespace {

Result<Tokenizer> parse_tokenizer(std::string_view text) {
  if (text.size() > kMaxTokenizerFileBytes) {
    return std::unexpected(
        model_error(fmt::format("tokenizer.json is {} bytes, above the bound of {} bytes",
                                text.size(), kMaxTokenizerFileBytes)));
  }
  // Every entry takes at least two bytes (the value and a separator), so a
  // text below twice the bound cannot hold a list or object above it.
  EntryBound bound;
  if (text.size() > 2 * kMaxVocabularySize && !json::sax_parse(text, &bound)) {
    if (bound.too_large) {
      return std::unexpected(model_error(
          fmt::format("a list or object holds more than {} entries, the bound of a vocabulary",
                      kMaxVocabularySize)));
    }
    return std::unexpected(model_error(bound.error));
  }
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(model_error(e.what()));
  }
  if (!j.is_object()) return std::unexpected(model_error("tokenizer.json is not a JSON object"));
  auto core = std::make_shared<Tokenizer::Core>();
  try {
    // Each optional component: absent or null leaves it out.
    auto optional = [&](const char* key, auto parse, auto& slot) -> Status {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return {};
      auto built = parse(*it);
      if (!built) return std::unexpected(std::move(built.error()));
      slot = std::move(*built);
      return {};
    };
    auto model = parse_model(field(j, "model"));
    if (!model) return std::unexpected(std::move(model.error()));
    core->model = std::move(*model);
    for (auto st : {optional("normalizer", parse_normalizer, core->normalizer),
                    optional("pre_tokenizer", parse_pre_tokenizer, core->pre_tokenizer),
                    optional("post_processor", parse_post_processor, core->post_processor)}) {
      if (!st) return std::unexpected(std::move(st.error()));
    }
    std::vector<AddedToken> added;
    for (const auto& t : field(j, "added_tokens")) {
      AddedToken a;
      a.id = t.at("id").get<std::uint32_t>();
      a.content = t.at("content").get<std::string>();
      a.single_word = t.value("single_word", false);
      a.lstrip = t.value("lstrip", false);
      a.rstrip = t.value("rstrip", false);
      a.normalized = t.value("normalized", !t.value("special", false));
      a.special = t.value("special", false);
      added.push_back(std::move(a));
    }
    auto vocabulary = AddedVocabulary::build(std::move(added), core->normalizer.get());
    if (!vocabulary) return std::unexpected(std::move(vocabulary.error()));
    core->added = std::move(*vocabulary);
  } catch (const json::exception& e) {
    return std::unexpected(model_error(e.what()));
  }
  Tokenizer tokenizer{std::shared_ptr<const Tokenizer::Core>(std::move(core))};
  if (auto it = j.find("truncation"); it != j.end() && !it->is_null()) {
    const auto& t = *it;
    if (t.value("strategy", "LongestFirst") != "LongestFirst" ||
        t.value("direction", "Right") != "Right" || t.value("stride", 0) != 0 ||
        !t.contains("max_length") || !t["max_length"].is_number_unsigned()) {
      return std::unexpected(model_error(fmt::format("unsupported truncation {}", t.dump())));
    }
    auto truncated = tokenizer.with_truncation(t["max_length"].get<std::size_t>());
    if (!truncated) return std::unexpected(std::move(truncated.error()));
    tokenizer = std::move(*truncated);
  }
  if (auto it = j.find("padding"); it != j.end() && !it->is_null()) {
    const auto& p = *it;
    const json strategy = p.value("strategy", json("BatchLongest"));
    if (strategy != json("BatchLongest") || p.value("direction", "Right") != "Right" ||
        !p.value("pad_to_multiple_of", json()).is_null()) {
      return std::unexpected(model_error(fmt::format("unsupported padding {}", p.dump())));
    }
    tokenizer =
        tokenizer.with_padding(PaddingParams{p.value("pad_id", 0u), p.value("pad_token", "[PAD]")});
  }
  return tokenizer;
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  auto t = parse_tokenizer(text);
  if (!t) return std::unexpected(load_error(t.error()));
  return t;
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    return std::unexpected(
        load_error(model_error(fmt::format("cannot read {}: {}", path.string(), ec.message()))));
  }
  if (size > kMaxTokenizerFileBytes) {
    return std::unexpected(load_error(model_error(fmt::format(
        "tokenizer.json is {} bytes, above the bound of {} bytes", size, kMaxTokenizerFileBytes))));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(size, '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
    return std::unexpected(load_error(
        model_error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)))));
  }
  return from_json(text);
}

}  // namespace tavro::tokenizers
