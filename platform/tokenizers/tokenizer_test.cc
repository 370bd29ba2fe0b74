#include "platform/tokenizers/tokenizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/tokenizers/testing/fixtures.h"
#include "platform/tokenizers/testing/model_message.h"
#include "platform/tokenizers/training_texts.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::tokenizers {
namespace {

using nlohmann::json;

// A tiny WordPiece file: "a" to "e" and their continuations, BERT specials.
json tiny_bert() {
  json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}};
  std::uint32_t id = 4;
  for (const char* c : {"a", "b", "c", "d", "e"}) {
    vocab[c] = id++;
    vocab[std::string("##") + c] = id++;
  }
  return {
      {"version", "1.0"},
      {"added_tokens", {testing::special_added(2, "[CLS]"), testing::special_added(3, "[SEP]")}},
      {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", vocab}}}};
}

TEST(Tokenizer, RefusesWhatItCannotServeByName) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"normalizer",
       [](json& j) {
         j["normalizer"] = {{"type", "ByteFallbackNormalizer"}};
       },
       "Failed to load tokenizer: unsupported normalizer type 'ByteFallbackNormalizer'"},
      {"nested pre-tokenizer",
       [](json& j) {
         j["pre_tokenizer"] = {{"type", "Sequence"},
                               {"pretokenizers", {{{"type", "CharDelimiterSplit"}}}}};
       },
       "Failed to load tokenizer: unsupported pre_tokenizer type 'CharDelimiterSplit'"},
      {"model", [](json& j) { j["model"]["type"] = "WordLevel"; },
       "Failed to load tokenizer: unsupported model type 'WordLevel'"},
      {"post-processor",
       [](json& j) {
         j["post_processor"] = {{"type", "Unknown"}};
       },
       "Failed to load tokenizer: unsupported post_processor type 'Unknown'"},
      {"bad split pattern",
       [](json& j) {
         j["pre_tokenizer"] = {
             {"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}};
       },
       "Failed to load tokenizer: invalid pattern '(a' at offset 2: missing closing parenthesis"},
      {"merge out of vocabulary",
       [](json& j) {
         j["model"] = {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", {"a b"}}};
       },
       "Failed to load tokenizer: Merge token `ab` out of vocabulary"},
      {"id beyond the bound", [](json& j) { j["model"]["vocab"]["huge"] = 16777216; },
       "Failed to load tokenizer: vocab id of 'huge' is not a number below the bound of 16777216"},
      {"truncation strategy",
       [](json& j) {
         j["truncation"] = {
             {"max_length", 8}, {"strategy", "OnlyFirst"}, {"direction", "Right"}, {"stride", 0}};
       },
       "Failed to load tokenizer: unsupported truncation "
       "{\"direction\":\"Right\",\"max_length\":8,\"strategy\":\"OnlyFirst\",\"stride\":0}"},
  };
  for (const auto& c : cases) {
    json j = tiny_bert();
    c.change(j);
    auto tok = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(tok) << c.name;
    EXPECT_EQ(testing::model_message(tok.error()), c.want) << c.name;
  }
  auto not_json = Tokenizer::from_json("{\"model\": ");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(testing::model_message(not_json.error())
                  .starts_with("Failed to load tokenizer: [json.exception.parse_error"))
      << testing::model_message(not_json.error());
}

TEST(Tokenizer, SizesAreBoundedBeforeAnythingIsBuilt) {
  ::tavro::testing::TempDir dir("tokenizer-size");
  // A sparse file just above the bound: refused from its size alone.
  const auto big = dir.path() / "tokenizer.json";
  std::ofstream(big).put('{');
  std::filesystem::resize_file(big, kMaxTokenizerFileBytes + 1);
  auto from_file = Tokenizer::from_file(big);
  ASSERT_FALSE(from_file);
  EXPECT_EQ(testing::model_message(from_file.error()),
            "Failed to load tokenizer: tokenizer.json is 268435457 bytes, above the bound of "
            "268435456 bytes");
  // One entry more than a vocabulary may hold, found before any is stored.
  std::string many = R"({"model":{"type":"Unigram","vocab":[)";
  many.reserve(many.size() + 2 * (kMaxVocabularySize + 1) + 8);
  for (std::size_t i = 0; i <= kMaxVocabularySize; ++i) many += i ? ",0" : "0";
  many += "]}}";
  auto too_many = Tokenizer::from_json(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(testing::model_message(too_many.error()),
            "Failed to load tokenizer: a list or object holds more than 16777216 entries, the "
            "bound of a vocabulary");
  auto missing = Tokenizer::from_file(dir.path() / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(testing::model_message(missing.error())
                  .starts_with("Failed to load tokenizer: cannot read "));
}

TEST(Tokenizer, ARunawayPatternFailsFastNamingIt) {
  json j = tiny_bert();
  j["pre_tokenizer"] = {
      {"type", "Split"}, {"pattern", {{"Regex", "(a+)+$"}}}, {"behavior", "Isolated"}};
  auto tok = Tokenizer::from_json(j.dump());
  ASSERT_OK(tok);
  const auto t0 = std::chrono::steady_clock::now();
  auto e = tok->encode(std::string(30, 'a') + "b");
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(e);
  EXPECT_EQ(testing::model_message(e.error()), "pattern '(a+)+$' failed: match limit exceeded");
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST(Tokenizer, AOneMebibyteWordTokenizesInTime) {
  std::mt19937 rng(3);
  const std::string corpus = testing::synthetic_text(rng, 5000);
  auto tok = Tokenizer::from_json(testing::roberta_json(corpus, 200).dump());
  ASSERT_OK(tok);
  // One run of letters without a split point: the byte-level split keeps
  // it whole and the model merges across all of it.
  std::string word;
  for (const auto& [w, n] : testing::word_counts(corpus)) {
    for (char c : w) {
      if (std::isalpha(static_cast<unsigned char>(c))) word += c;
    }
    if (word.size() >= (std::size_t{1} << 20)) break;
  }
  while (word.size() < (std::size_t{1} << 20))
    word += word.substr(0, (std::size_t{1} << 20) - word.size());
  const auto t0 = std::chrono::steady_clock::now();
  auto e = tok->encode(word);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_OK(e);
  EXPECT_LT(e->ids.size(), word.size() * 3 / 4) << "merges applied across the word";
  RecordProperty(
      "encode_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  EXPECT_EQ(e->offsets[e->offsets.size() - 2].second, word.size());
  // Linear merging takes well under a second; merging that rescans the word
  // per merge would take hours. The bound leaves room for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Tokenizer, BatchesComeBackInInputOrderOnAnyNumberOfThreads) {
  std::mt19937 rng(4);
  const std::string corpus = testing::synthetic_text(rng, 5000);
  auto tok = Tokenizer::from_json(testing::bert_json(corpus, 300).dump());
  ASSERT_OK(tok);
  std::vector<std::string> texts;
  for (int i = 0; i < 500; ++i) texts.push_back(testing::synthetic_text(rng, 1 + i % 37));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto one = tok->encode_batch(views, true, 1);
  auto many = tok->encode_batch(views, true, 16);
  ASSERT_OK(one);
  ASSERT_OK(many);
  EXPECT_EQ(one->ids, many->ids);
  EXPECT_EQ(one->offsets, many->offsets);
  for (std::size_t i = 0; i < texts.size(); i += 97) {
    auto single = tok->encode(texts[i]);
    ASSERT_OK(single);
    EXPECT_EQ(many->ids[i], single->ids);
  }
  // A text that is not UTF-8 fails the batch; a caller's mistake, not a crash.
  views[250] = "\xff\xfe";
  auto bad = tok->encode_batch(views, true, 16);
  ASSERT_FALSE(bad);
  EXPECT_EQ(testing::model_message(bad.error()), "text to encode is not valid UTF-8");
}

TEST(Tokenizer, TruncationKeepsRoomForTheSpecialTokens) {
  auto tok = Tokenizer::from_json(tiny_bert().dump());
  ASSERT_OK(tok);
  auto none = tok->with_truncation(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(testing::model_message(none.error()),
            "truncation at 1 tokens leaves no room for the 2 special tokens");
  auto two = tok->with_truncation(2);
  ASSERT_OK(two);
  auto e = two->encode("a b c");
  ASSERT_OK(e);
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{2, 3}));
  // A word longer than WordPiece's limit is one unknown token.
  auto unk = tok->encode(std::string(101, 'a'));
  ASSERT_OK(unk);
  EXPECT_EQ(unk->ids, (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_EQ(unk->offsets[1], (Offsets{0, 101}));
}

TEST(TrainingTexts, PadsToTheSizeClassOfTheLongestCappedByTheMaximum) {
  auto tok = Tokenizer::from_json(tiny_bert().dump());
  ASSERT_OK(tok);
  // Each "a" is one token; two special tokens surround every text.
  auto words = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? " a" : "a";
    return s;
  };
  struct Case {
    std::size_t longest_tokens, max_length, want;
  };
  for (const auto& c : std::vector<Case>{
           {5, 512, 8}, {100, 512, 104}, {512, 512, 512}, {500, 500, 500}, {700, 512, 512}}) {
    const std::string long_text = words(c.longest_tokens - 2);
    auto out = tokenize_training_texts(*tok, {"a", long_text}, c.max_length);
    ASSERT_OK(out);
    EXPECT_EQ(out->padded_length, c.want) << c.longest_tokens << " of at most " << c.max_length;
    for (std::size_t row = 0; row < 2; ++row) {
      EXPECT_EQ(out->batch.ids[row].size(), c.want);
      EXPECT_EQ(out->batch.attention_mask[row].size(), c.want);
    }
    // Longer texts come back truncated to the maximum, the end token kept.
    const std::size_t real = std::min(c.longest_tokens, c.max_length);
    EXPECT_EQ(
        std::count(out->batch.attention_mask[1].begin(), out->batch.attention_mask[1].end(), 1u),
        static_cast<std::ptrdiff_t>(real));
    EXPECT_EQ(out->batch.ids[1][real - 1], 3u);
  }
  auto fixed = tokenize_training_texts(*tok, {"a"}, 512, 32);
  ASSERT_OK(fixed);
  EXPECT_EQ(fixed->padded_length, 32u);
  EXPECT_EQ(fixed->batch.ids[0].size(), 32u);
}

}  // namespace
}  // namespace tavro::tokenizers
