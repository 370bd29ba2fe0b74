// Our encodings against the npm `tokenizers` peer, on files of every
// supported shape written here, over texts chosen for their edges.

#include <gtest/gtest.h>

#include <random>

#include "platform/tokenizers/testing/fixtures.h"
#include "platform/tokenizers/tokenizer.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::tokenizers {
namespace {

using nlohmann::json;
using testing::special_added;

std::string corpus() {
  std::mt19937 rng(11);
  return testing::synthetic_text(rng, 20000);
}

// Unigram pieces with scores from the corpus: words with the metaspace
// marker, their short pieces, and single characters.
json unigram_vocab(const std::string& text) {
  std::map<std::string, double> score;
  auto add = [&](const std::string& piece, double s) {
    auto [it, inserted] = score.emplace(piece, s);
    if (!inserted) it->second = std::max(it->second, s);
  };
  const auto counts = testing::word_counts(text);
  for (const auto& [w, n] : counts) {
    std::string lower;
    for (char c : w) {
      if (std::isalpha(static_cast<unsigned char>(c))) lower += static_cast<char>(std::tolower(c));
    }
    if (lower.empty()) continue;
    add("\u2581" + lower, std::log(n) - 12.0);
    for (std::size_t len = 1; len <= 3 && len <= lower.size(); ++len) {
      for (std::size_t at = 0; at + len <= lower.size(); ++at)
        add(lower.substr(at, len), std::log(n) - 14.0 - len);
    }
  }
  for (const char* s :
       {"\u2581", ",", ".", "!", "'",  ":",  "-",  "1",  "2", "3",  "4",  "5",
        "6",      "7", "0", "é", "東", "京", "我", "fi", "f", "TM", "カ", "\u2581the"}) {
    add(s, -9.5);
  }
  json vocab = json::array({json::array({"<s>", 0.0}), json::array({"<pad>", 0.0}),
                            json::array({"</s>", 0.0}), json::array({"<unk>", 0.0})});
  for (const auto& [piece, s] : score) vocab.push_back(json::array({piece, s}));
  vocab.push_back(json::array({"<mask>", 0.0}));
  return vocab;
}

json template_processing(const std::string& cls, std::uint32_t cls_id, const std::string& sep,
                         std::uint32_t sep_id, bool roberta_pair) {
  auto special = [](const std::string& id) {
    return json{{"SpecialToken", {{"id", id}, {"type_id", 0}}}};
  };
  auto seq = [](const char* id, int type) {
    return json{{"Sequence", {{"id", id}, {"type_id", type}}}};
  };
  json pair =
      roberta_pair
          ? json::array(
                {special(cls), seq("A", 0), special(sep), special(sep), seq("B", 0), special(sep)})
          : json::array({special(cls), seq("A", 0), special(sep), seq("B", 1), special(sep)});
  return {{"type", "TemplateProcessing"},
          {"single", json::array({special(cls), seq("A", 0), special(sep)})},
          {"pair", pair},
          {"special_tokens",
           {{cls, {{"id", cls}, {"ids", {cls_id}}, {"tokens", {cls}}}},
            {sep, {{"id", sep}, {"ids", {sep_id}}, {"tokens", {sep}}}}}}};
}

json unigram_model(const json& vocab) {
  return {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}, {"byte_fallback", false}};
}

json unigram_added(const json& vocab) {
  json added = json::array({special_added(0, "<s>"), special_added(1, "<pad>"),
                            special_added(2, "</s>"), special_added(3, "<unk>")});
  json mask = special_added(static_cast<std::uint32_t>(vocab.size() - 1), "<mask>");
  mask["lstrip"] = true;
  added.push_back(mask);
  return added;
}

struct Fixture {
  std::string name;
  json file;
  bool pairs;
};

std::vector<Fixture> fixtures() {
  const std::string text = corpus();
  std::vector<Fixture> out;
  out.push_back({"wordpiece-bert", testing::bert_json(text, 400), true});
  out.push_back({"bytelevel-roberta", testing::roberta_json(text, 300), true});

  const json uvocab = unigram_vocab(text);
  const std::string charsmap = testing::precompiled_charsmap({
      {"\ufb01", "fi"},
      {"\uff46", "f"},
      {"\uff55", "u"},
      {"\uff4c", "l"},
      {"\uff57", "w"},
      {"\uff49", "i"},
      {"\uff44", "d"},
      {"\uff54", "t"},
      {"\uff48", "h"},
      {"\u2122", "TM"},
      {"\uff76", "\u30ab"},
      {"e\u0301", "\u00e9"},
      {"\u00bd", "1/2"},
      {"\u3000", " "},
      {"\t", " "},
  });
  out.push_back(
      {"unigram-xlmr",
       {{"version", "1.0"},
        {"added_tokens", unigram_added(uvocab)},
        {"normalizer",
         {{"type", "Sequence"},
          {"normalizers",
           {{{"type", "Precompiled"}, {"precompiled_charsmap", charsmap}},
            {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}}}}},
        {"pre_tokenizer",
         {{"type", "Metaspace"},
          {"replacement", "\u2581"},
          {"prepend_scheme", "always"},
          {"split", true}}},
        {"post_processor", template_processing("<s>", 0, "</s>", 2, true)},
        {"decoder",
         {{"type", "Metaspace"},
          {"replacement", "\u2581"},
          {"prepend_scheme", "always"},
          {"split", true}}},
        {"model", unigram_model(uvocab)}},
       true});

  json bert = testing::bert_json(text, 400);
  json kitchen = bert;
  kitchen["normalizer"] = {
      {"type", "Sequence"},
      {"normalizers",
       {{{"type", "NFKD"}},
        {{"type", "StripAccents"}},
        {{"type", "Lowercase"}},
        {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
        {{"type", "Replace"}, {"pattern", {{"String", "'s"}}}, {"content", " is"}},
        {{"type", "Prepend"}, {"prepend", "^"}}}}};
  kitchen["pre_tokenizer"] = {{"type", "Sequence"},
                              {"pretokenizers",
                               {{{"type", "WhitespaceSplit"}},
                                {{"type", "Punctuation"}, {"behavior", "Isolated"}},
                                {{"type", "Digits"}, {"individual_digits", true}}}}};
  kitchen["post_processor"] = template_processing("[CLS]", 2, "[SEP]", 3, false);
  kitchen["added_tokens"].push_back({{"id", 4},
                                     {"content", "the mat"},
                                     {"single_word", true},
                                     {"lstrip", false},
                                     {"rstrip", true},
                                     {"normalized", true},
                                     {"special", false}});
  out.push_back({"wordpiece-sequences", kitchen, true});

  json modern = testing::roberta_json(text, 300);
  modern["normalizer"] = {{"type", "NFC"}};
  modern["pre_tokenizer"] = {{"type", "ByteLevel"},
                             {"add_prefix_space", false},
                             {"trim_offsets", true},
                             {"use_regex", true}};
  modern["post_processor"] = {{"type", "Sequence"},
                              {"processors",
                               {{{"type", "ByteLevel"},
                                 {"add_prefix_space", false},
                                 {"trim_offsets", true},
                                 {"use_regex", true}},
                                template_processing("<s>", 0, "</s>", 2, false)}}};
  out.push_back({"bytelevel-modernbert", modern, true});

  out.push_back({"unigram-variants",
                 {{"version", "1.0"},
                  {"added_tokens", unigram_added(uvocab)},
                  {"normalizer",
                   {{"type", "Sequence"},
                    {"normalizers",
                     {{{"type", "NFKC"}},
                      {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
                      {{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}}}}}},
                  {"pre_tokenizer",
                   {{"type", "Sequence"},
                    {"pretokenizers",
                     {{{"type", "Split"},
                       {"pattern", {{"String", "-"}}},
                       {"behavior", "MergedWithNext"},
                       {"invert", false}},
                      {{"type", "Punctuation"}, {"behavior", "MergedWithPrevious"}},
                      {{"type", "Digits"}, {"individual_digits", false}},
                      {{"type", "Split"},
                       {"pattern", {{"Regex", "[aeiou]+"}}},
                       {"behavior", "Contiguous"},
                       {"invert", false}},
                      {{"type", "Metaspace"},
                       {"replacement", "\u2581"},
                       {"prepend_scheme", "first"},
                       {"split", false}}}}}},
                  {"post_processor", template_processing("<s>", 0, "</s>", 2, true)},
                  {"decoder", nullptr},
                  {"model", unigram_model(uvocab)}},
                 false});

  json nfd = bert;
  nfd["normalizer"] = {{"type", "Sequence"},
                       {"normalizers", {{{"type", "NFD"}}, {{"type", "Lowercase"}}}}};
  nfd["pre_tokenizer"] = {{"type", "Whitespace"}};
  out.push_back({"wordpiece-nfd-whitespace", nfd, false});
  return out;
}

// Byte offsets as the peer reports them in characters: each byte counts
// as the character it belongs to, an end past the text as one past the
// last character. Offsets inside a character stay comparable that way.
Offsets to_chars(const std::string& text, Offsets o) {
  std::vector<std::size_t> char_of;
  std::size_t index = 0;
  for (char32_t c : code_points(text)) {
    char_of.insert(char_of.end(), utf8_length(c), index++);
  }
  if (o.first >= char_of.size()) return o;
  if (o.second < char_of.size()) return {char_of[o.first], char_of[o.second]};
  return {char_of[o.first], o.second >= 1 && o.second - 1 < char_of.size()
                                ? char_of[o.second - 1] + 1
                                : char_of[o.first] + 1};
}

struct Expected {
  std::vector<std::uint32_t> ids, mask;
  std::vector<Offsets> offsets;
  std::vector<int> sequences;  // -1 for special and padding tokens
};

Expected from_peer(const json& e) {
  Expected out;
  out.ids = e["ids"].get<std::vector<std::uint32_t>>();
  out.mask = e["mask"].get<std::vector<std::uint32_t>>();
  for (std::size_t i = 0; i < out.ids.size(); ++i) {
    out.offsets.emplace_back(e["offsets"][i][0].get<std::size_t>(),
                             e["offsets"][i][1].get<std::size_t>());
    out.sequences.push_back(e["sequences"][i].is_null() ? -1 : e["sequences"][i].get<int>());
  }
  return out;
}

std::vector<Offsets> in_chars(const std::vector<Offsets>& ours, const Expected& want,
                              const std::string& first, const std::string& second) {
  std::vector<Offsets> out;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const int seq = i < want.sequences.size() ? want.sequences[i] : -1;
    out.push_back(seq < 0 ? ours[i] : to_chars(seq == 0 ? first : second, ours[i]));
  }
  return out;
}

std::string show(const std::string& s) {
  return json(s).dump().substr(0, 300);
}

TEST(TokenizerPeer, IdsMasksAndOffsetsEqualThePeers) {
  const auto texts = testing::edge_texts();
  std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Hello, world!", "The second sentence is longer than the first one."},
      {"", "only the second"},
      {texts.back(), "a short pair after a long first text"},
      {"Café au lait", "我爱北京"},
  };
  ::tavro::testing::TempDir dir("tokenizer-peer");
  for (const auto& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    const std::string file = fixture.file.dump();
    json request = {{"texts", texts},
                    {"pairs", json::array()},
                    {"truncations", {nullptr, 8, 512}},
                    {"pad", true},
                    {"pad_id", 1},
                    {"pad_token", "<pad>"}};
    if (fixture.pairs) {
      for (const auto& [a, b] : pairs) request["pairs"].push_back({a, b});
    }
    std::string error;
    const json peer = testing::run_peer(dir.path(), file, request, error);
    ASSERT_FALSE(peer.is_null()) << error;
    auto loaded_result = Tokenizer::from_json(file);
    ASSERT_OK(loaded_result);
    auto& loaded = *loaded_result;
    for (const auto& run : peer) {
      std::optional<std::size_t> limit;
      if (!run["truncation"].is_null()) limit = run["truncation"].get<std::size_t>();
      SCOPED_TRACE(limit ? std::to_string(*limit) : "no truncation");
      auto truncating_result = loaded.with_truncation(limit);
      ASSERT_OK(truncating_result);
      auto& truncating = *truncating_result;
      const Tokenizer tok = truncating.with_padding(PaddingParams{1, "<pad>"});
      auto batch_result = tok.encode_batch(views);
      ASSERT_OK(batch_result);
      auto& batch = *batch_result;
      ASSERT_EQ(batch.size(), texts.size());
      for (std::size_t row = 0; row < texts.size(); ++row) {
        const auto want = from_peer(run["single"][row]);
        EXPECT_EQ(batch.ids[row], want.ids) << "text " << row << ": " << show(texts[row]);
        EXPECT_EQ(batch.attention_mask[row], want.mask)
            << "text " << row << ": " << show(texts[row]);
        EXPECT_EQ(in_chars(batch.offsets[row], want, texts[row], ""), want.offsets)
            << "text " << row << ": " << show(texts[row]);
      }
      for (std::size_t k = 0; k < run["pairs"].size(); ++k) {
        const auto& [a, b] = pairs[k];
        auto want = from_peer(run["pairs"][k]);
        auto got_result = tok.encode_pair(a, b);
        ASSERT_OK(got_result);
        auto& got = *got_result;
        // The peer pads the pairs to their longest; ours is one encoding.
        ASSERT_LE(got.ids.size(), want.ids.size());
        for (std::size_t i = got.ids.size(); i < want.ids.size(); ++i) EXPECT_EQ(want.mask[i], 0u);
        want.ids.resize(got.ids.size());
        want.mask.resize(got.ids.size());
        want.offsets.resize(got.ids.size());
        EXPECT_EQ(got.ids, want.ids) << "pair " << k;
        EXPECT_EQ(got.attention_mask, want.mask) << "pair " << k;
        EXPECT_EQ(in_chars(got.offsets, want, a, b), want.offsets) << "pair " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tavro::tokenizers
