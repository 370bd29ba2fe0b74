#include "platform/tokenizers/clip_bpe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <random>

#include "platform/tokenizers/testing/fixtures.h"
#include "platform/tokenizers/testing/model_message.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::tokenizers {
namespace {

using nlohmann::json;

const std::vector<std::pair<std::string, std::string>>& merges() {
  static const auto m = [] {
    std::mt19937 rng(5);
    return testing::clip_merges(testing::synthetic_text(rng, 20000));
  }();
  return m;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

TEST(ClipBpe, BuildsFromTheGzippedVocabularyAndEncodesTheSpecialCases) {
  ::tavro::testing::TempDir dir("clip");
  const std::string text = testing::clip_vocab_text(merges());
  ASSERT_EQ(lines_of(text).size(), 48895u);
  const auto path = dir.write("bpe_simple_vocab_16e6.txt.gz", testing::gzip(text));
  const auto t0 = std::chrono::steady_clock::now();
  auto tok = load_clip_bpe_vocab(path);
  const auto built_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_OK(tok);
  RecordProperty("build_ms", std::to_string(built_ms));
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  for (const auto& c : std::vector<Case>{
           {"", {49406, 49407}}, {"!", {49406, 256, 49407}}, {"0", {49406, 271, 49407}}}) {
    auto e = tok->encode(c.text);
    ASSERT_OK(e);
    EXPECT_EQ(e->ids, c.ids) << c.text;
  }
  EXPECT_EQ(tok->token_to_id("<|startoftext|>"), 49406u);
  EXPECT_EQ(tok->token_to_id("<|endoftext|>"), 49407u);
  EXPECT_EQ(tok->token_to_id(merges()[0].first + merges()[0].second), 512u);
  // Texts of 3 and 5 tokens come back padded with id 0 to the longest.
  auto batch = tok->encode_batch({"!", "0 ! !"});
  ASSERT_OK(batch);
  EXPECT_EQ(batch->padded_length, 5u);
  EXPECT_EQ(batch->ids[0], (std::vector<std::uint32_t>{49406, 256, 49407, 0, 0}));
  EXPECT_EQ(batch->attention_mask[0], (std::vector<std::uint32_t>{1, 1, 1, 0, 0}));
}

TEST(ClipBpe, RefusesBadVocabularies) {
  const std::string text = testing::clip_vocab_text(merges());
  auto lines = lines_of(text);
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto shorter = lines;
    shorter.pop_back();
    cases.push_back({"one line fewer", join(shorter),
                     "OpenCLIP BPE vocab has 48894 lines, expected at least 48895"});
  }
  {
    auto empty = lines;
    empty[17] = " \t ";
    cases.push_back({"blank merge line", join(empty), "OpenCLIP BPE merge line 17 is empty"});
  }
  {
    auto single = lines;
    single[1] = "lonely";
    single[30] = "";
    cases.push_back({"one token, first bad line wins", join(single),
                     "OpenCLIP BPE merge line 1 has only one token; expected two"});
  }
  {
    auto dup = lines;
    dup[40000] = dup[39999];
    cases.push_back({"repeated merge", join(dup),
                     "OpenCLIP vocab construction produced 49407 tokens, expected 49408"});
  }
  {
    auto unknown = lines;
    unknown[50] = "zzz qqq";
    cases.push_back({"merge of unknown tokens", join(unknown),
                     "BPE build failed: Merge token `zzz` out of vocabulary"});
  }
  for (const auto& c : cases) {
    auto tok = build_clip_tokenizer(c.text);
    ASSERT_FALSE(tok) << c.name;
    EXPECT_EQ(testing::model_message(tok.error()), c.want) << c.name;
  }
  // A third token on a line is ignored, and lines after the merges too.
  lines[100] += " extra tokens";
  lines.push_back("trailing line that is not a merge");
  auto tok = build_clip_tokenizer(join(lines));
  ASSERT_OK(tok);
  EXPECT_EQ(tok->token_to_id(merges()[99].first + merges()[99].second), 512u + 99u);
}

TEST(ClipBpe, FileFailuresNameTheirStep) {
  ::tavro::testing::TempDir dir("clip");
  auto missing = load_clip_bpe_vocab(dir.path() / "absent.txt.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(testing::model_message(missing.error()), "Failed to open OpenCLIP BPE vocab at " +
                                                         (dir.path() / "absent.txt.gz").string() +
                                                         ": No such file or directory");
  std::string corrupt = testing::gzip(testing::clip_vocab_text(merges()));
  corrupt[corrupt.size() / 2] ^= 0x55;
  auto bad = load_clip_bpe_vocab(dir.write("corrupt.gz", corrupt));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      testing::model_message(bad.error()).starts_with("Failed to gunzip OpenCLIP BPE vocab: "))
      << testing::model_message(bad.error());
  auto cut = load_clip_bpe_vocab(dir.write("cut.gz", corrupt.substr(0, 1000)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(testing::model_message(cut.error()),
            "Failed to gunzip OpenCLIP BPE vocab: truncated gzip stream");
  auto latin1 = load_clip_bpe_vocab(dir.write("latin1.gz", testing::gzip("#version\n\xe9 x")));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(testing::model_message(latin1.error()),
            "Failed to gunzip OpenCLIP BPE vocab: the text is not valid UTF-8");
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ClipBpe, AGzipBombIsRefusedAtTheCapWithBoundedMemory) {
  // 1 GiB of zeros as sixteen gzip members of 64 MiB each, about 1 MB in all.
  const std::string member = testing::gzip(std::string(std::size_t{64} << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 16; ++i) bomb += member;
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  ::tavro::testing::TempDir dir("clip");
  const auto path = dir.write("bomb.txt.gz", bomb);
  bomb.clear();
  bomb.shrink_to_fit();
  const long before = max_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto tok = load_clip_bpe_vocab(path);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(tok);
  EXPECT_EQ(
      testing::model_message(tok.error()),
      "Failed to gunzip OpenCLIP BPE vocab: inflated text exceeds the bound of 16777216 bytes");
  EXPECT_LT(max_rss_kib() - before, 64 * 1024) << "peak memory grew beyond the cap";
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

// Random texts over what the CLIP split meets: words, digits, contractions,
// punctuation runs, Latin-1 and other scripts, characters outside the
// alphabet, and white space of several kinds.
std::vector<std::string> random_texts(std::size_t n) {
  static const std::vector<std::string> pool = {"a",
                                                "the",
                                                "The",
                                                "CLIP",
                                                "x",
                                                "é",
                                                "ß",
                                                "Ñ",
                                                "ÿ",
                                                "µ",
                                                "0",
                                                "7",
                                                "42",
                                                "٣",
                                                "'s",
                                                "'ll",
                                                "'d",
                                                "'re",
                                                "!",
                                                "?!",
                                                "...",
                                                "#",
                                                "@",
                                                "$",
                                                "(",
                                                ")",
                                                "-",
                                                "_",
                                                "~",
                                                "¡",
                                                "¬",
                                                "\u00ad",
                                                "\u00a0",
                                                " ",
                                                "  ",
                                                "\t",
                                                "\n",
                                                "\u3000",
                                                "\u03b1\u03b2",
                                                "\u0436",
                                                "\u6771\u4eac",
                                                "\U0001F916",
                                                "<|startoftext|>",
                                                "<|endoftext|>",
                                                "\x7f",
                                                "\x01",
                                                "é\u0301",
                                                "Ā",
                                                "ŀ",
                                                "Ł",
                                                "ń"};
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1), len(0, 40), word(0, 3);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    const std::size_t pieces = len(rng);
    for (std::size_t k = 0; k < pieces; ++k) {
      if (word(rng) == 0) {
        t += testing::synthetic_text(rng, 1);
      } else {
        t += pool[pick(rng)];
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

TEST(ClipBpe, ThePeerAgreesOnRandomTexts) {
  const auto& m = merges();
  auto tok = build_clip_tokenizer(testing::clip_vocab_text(m));
  ASSERT_OK(tok);
  // The equivalent tokenizer.json: the same vocabulary and merges with the
  // suffix, the CLIP split pattern and template, padding with id 0.
  json vocab = json::object();
  std::uint32_t id = 0;
  for (const auto& s : testing::clip_symbols()) vocab[s] = id++;
  for (const auto& s : testing::clip_symbols()) vocab[s + "</w>"] = id++;
  json merge_list = json::array();
  for (const auto& [a, b] : m) {
    vocab[a + b] = id++;
    merge_list.push_back(json::array({a, b}));
  }
  vocab["<|startoftext|>"] = id++;
  vocab["<|endoftext|>"] = id++;
  auto special = [](const char* s) { return json{{"SpecialToken", {{"id", s}, {"type_id", 0}}}}; };
  const json file = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding",
       {{"strategy", "BatchLongest"},
        {"direction", "Right"},
        {"pad_to_multiple_of", nullptr},
        {"pad_id", 0},
        {"pad_type_id", 0},
        {"pad_token", "\u0100"}}},
      {"added_tokens", json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Split"},
        {"pattern",
         {{"Regex",
           "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^"
           "\\s\\p{L}\\p{N}]+"}}},
        {"behavior", "Isolated"},
        {"invert", false}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         {special("<|startoftext|>"),
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          special("<|endoftext|>")}},
        {"pair",
         {special("<|startoftext|>"),
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "B"}, {"type_id", 0}}}},
          special("<|endoftext|>")}},
        {"special_tokens",
         {{"<|startoftext|>",
           {{"id", "<|startoftext|>"}, {"ids", {49406}}, {"tokens", {"<|startoftext|>"}}}},
          {"<|endoftext|>",
           {{"id", "<|endoftext|>"}, {"ids", {49407}}, {"tokens", {"<|endoftext|>"}}}}}}}},
      {"decoder", nullptr},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", "</w>"},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merge_list}}},
  };
  ASSERT_EQ(vocab.size(), 49408u);
  const auto texts = random_texts(1000);
  ::tavro::testing::TempDir dir("clip-peer");
  std::string error;
  const json peer = testing::run_peer(
      dir.path(), file.dump(),
      {{"texts", texts}, {"pairs", json::array()}, {"truncations", {nullptr}}, {"pad", false}},
      error);
  ASSERT_FALSE(peer.is_null()) << error;
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto batch = tok->encode_batch(views);
  ASSERT_OK(batch);
  const auto& rows = peer[0]["single"];
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(batch->ids[i], rows[i]["ids"].get<std::vector<std::uint32_t>>())
        << json(texts[i]).dump();
    EXPECT_EQ(batch->attention_mask[i], rows[i]["mask"].get<std::vector<std::uint32_t>>())
        << json(texts[i]).dump();
  }
}

TEST(TokenBatch, PadsOnTheRightAndNeverShrinks) {
  TokenBatch batch;
  batch.ids = {{5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  batch.attention_mask = {{1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}};
  batch.offsets = {{{0, 1}, {1, 2}, {2, 3}}, std::vector<Offsets>(9, {0, 1})};
  batch.pad_to(8);
  EXPECT_EQ(batch.padded_length, 8u);
  EXPECT_EQ(batch.ids[0], (std::vector<std::uint32_t>{5, 6, 7, 0, 0, 0, 0, 0}));
  EXPECT_EQ(batch.attention_mask[0], (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(batch.offsets[0].back(), (Offsets{0, 0}));
  EXPECT_EQ(batch.ids[1].size(), 9u) << "a longer row is left as it is";
  batch.pad_to(6);
  EXPECT_EQ(batch.padded_length, 8u);
  EXPECT_EQ(batch.ids[0].size(), 8u);
}

}  // namespace
}  // namespace tavro::tokenizers
