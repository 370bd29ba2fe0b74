#pragma once

// Test-only. Tokenizer files the tests and benchmarks write themselves: a
// synthetic corpus, byte-pair merges and WordPiece vocabularies learned from
// it, SentencePiece-style character maps, and a runner for the npm peer.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>
#include <nlohmann/json.hpp>

#include "platform/tokenizers/byte_level.h"
#include "platform/tokenizers/unicode.h"

namespace tavro::tokenizers::testing {

// `text` as one gzip member, as the CLIP vocabulary file is shipped.
inline std::string gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using nlohmann::json;

// Pseudo-English: words made of common syllables, drawn with a skew so
// that some words are frequent, in sentences with punctuation and digits.
inline std::string synthetic_text(std::mt19937& rng, std::size_t words) {
  static const std::vector<std::string> syllables = {
      "the", "an", "in", "er", "on", "re", "at", "en", "ed", "es", "or", "te", "ti", "is",
      "ar",  "al", "st", "to", "nt", "ng", "se", "ha", "ou", "io", "le", "ve", "co", "me",
      "de",  "hi", "ri", "ro", "ic", "ne", "ea", "ra", "ce", "li", "ch", "ll", "be", "ma",
      "si",  "om", "ur", "ca", "el", "ta", "la", "ns", "di", "fo", "ho", "pe", "ec", "pr",
      "no",  "ct", "us", "ac", "ot", "il", "tr", "ly", "nc", "et", "ut", "ss", "so", "rs"};
  std::geometric_distribution<int> skew(0.08);
  std::uniform_int_distribution<int> len(1, 3), punct(0, 11), digit(0, 999);
  std::string out;
  bool capital = true;
  for (std::size_t w = 0; w < words; ++w) {
    if (w > 0) out += ' ';
    std::string word;
    const int n = len(rng);
    for (int s = 0; s < n; ++s)
      word += syllables[std::min<std::size_t>(skew(rng), syllables.size() - 1)];
    if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    capital = false;
    out += word;
    switch (punct(rng)) {
      case 0: out += ','; break;
      case 1:
        out += '.';
        capital = true;
        break;
      case 2: out += " " + std::to_string(digit(rng)); break;
      case 3: out += "'s"; break;
      default: break;
    }
  }
  return out;
}

// The texts every file is checked on.
inline std::vector<std::string> edge_texts() {
  std::mt19937 rng(7);
  std::string long_text;
  while (code_points(long_text).size() < 10000) {
    long_text += synthetic_text(rng, 40) + " Ünïcödé 東京 🤖 ";
  }
  while (code_points(long_text).size() > 10000) long_text.pop_back();
  while (!long_text.empty() && (static_cast<unsigned char>(long_text.back()) & 0xC0) == 0x80) {
    long_text.pop_back();
  }
  if (!long_text.empty() && static_cast<unsigned char>(long_text.back()) >= 0xC0)
    long_text.pop_back();
  return {
      "",
      "   ",
      " \t\n  \r\n ",
      "Hello, world! The quick brown fox jumps over the lazy dog.",
      "Café déjà vu: naïve résumé, Ångström façade ÉCOLE.",
      "e\u0301 a\u0308 n\u0303 o\u0323\u0302 x\u0301\u0323",
      "我爱北京天安门, 東京タワー and 서울 mixed",
      "Emoji: I \u2764\ufe0f \U0001F916 and \U0001F469\u200D\U0001F469\u200D\U0001F467 "
      "\U0001F1EB\U0001F1F7!",
      std::string("ctrl\x01\x02 tab\there\x7f bell\a end\x1b[0m nul") + std::string(1, '\0') + "x",
      "don't it's we're they've I'm you'll he'd 1234 5.67 ２０２４ ⅻ",
      "  leading and trailing   spaces  ",
      "the <mask> sat [MASK] on the<mask>mat [SEP] done",
      "ﬁne ﬀ ｆｕｌｌｗｉｄｔｈ ｶﾀｶﾅ ™ ½",
      long_text,
  };
}

inline std::map<std::string, int> word_counts(const std::string& corpus) {
  std::map<std::string, int> counts;
  std::istringstream in(corpus);
  std::string w;
  while (in >> w) ++counts[w];
  return counts;
}

// Byte-pair merges learned greedily: the most frequent adjacent pair of
// symbols over the weighted words, again and again.
inline std::vector<std::pair<std::string, std::string>> learn_merges(
    std::vector<std::pair<std::vector<std::string>, int>> words, std::size_t count) {
  std::vector<std::pair<std::string, std::string>> merges;
  for (std::size_t k = 0; k < count; ++k) {
    std::map<std::pair<std::string, std::string>, int> pairs;
    for (const auto& [symbols, n] : words) {
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) pairs[{symbols[i], symbols[i + 1]}] += n;
    }
    if (pairs.empty()) break;
    auto best = std::max_element(pairs.begin(), pairs.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto pair = best->first;
    merges.push_back(pair);
    for (auto& [symbols, n] : words) {
      std::vector<std::string> merged;
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i + 1 < symbols.size() && symbols[i] == pair.first && symbols[i + 1] == pair.second) {
          merged.push_back(pair.first + pair.second);
          ++i;
        } else {
          merged.push_back(symbols[i]);
        }
      }
      symbols = std::move(merged);
    }
  }
  return merges;
}

// Over byte-level symbols, each word with a leading blank as the GPT-2
// split gives them.
inline std::vector<std::pair<std::string, std::string>> learn_byte_level_merges(
    const std::string& corpus, std::size_t count) {
  const auto& table = byte_symbol_text();
  std::vector<std::pair<std::vector<std::string>, int>> words;
  for (const auto& [w, n] : word_counts(corpus)) {
    std::vector<std::string> symbols;
    for (unsigned char b : " " + w) symbols.push_back(table[b]);
    words.emplace_back(std::move(symbols), n);
  }
  return learn_merges(std::move(words), count);
}

// The CLIP alphabet in its own order (ascending code points).
inline std::vector<std::string> clip_symbols() {
  std::vector<std::string> symbols(byte_symbol_text().begin(), byte_symbol_text().end());
  std::sort(symbols.begin(), symbols.end(), [](const std::string& a, const std::string& b) {
    return code_points(a)[0] < code_points(b)[0];
  });
  return symbols;
}

// CLIP merges: some learned from the corpus' letter runs (the last
// character of a run carrying "</w>"), the rest distinct pairs of single
// symbols, so that all 48,894 concatenations differ.
inline std::vector<std::pair<std::string, std::string>> clip_merges(const std::string& corpus) {
  std::vector<std::pair<std::vector<std::string>, int>> words;
  for (const auto& [w, n] : word_counts(corpus)) {
    std::vector<std::string> symbols;
    for (char c : w + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        symbols.emplace_back(1, c);
        continue;
      }
      if (!symbols.empty()) {
        symbols.back() += "</w>";
        words.emplace_back(std::move(symbols), n);
        symbols.clear();
      }
    }
  }
  auto merges = learn_merges(std::move(words), 200);
  std::set<std::string> taken;
  const auto symbols = clip_symbols();
  for (const auto& s : symbols) {
    taken.insert(s);
    taken.insert(s + "</w>");
  }
  for (const auto& [a, b] : merges) taken.insert(a + b);
  for (std::size_t i = 0; merges.size() < 48894; ++i) {
    const std::string& a = symbols[(i * 7919) % 256];
    const std::string b = symbols[(i / 256) % 256] + (i / 65536 % 2 ? "" : "</w>");
    if (taken.insert(a + b).second) merges.emplace_back(a, b);
  }
  return merges;
}

// The merge file as the checkpoints ship it (before compression).
inline std::string clip_vocab_text(const std::vector<std::pair<std::string, std::string>>& merges) {
  std::string text = "#version: 0.2";
  for (const auto& [a, b] : merges) text += "\n" + a + " " + b;
  return text;
}

// A byte-level BPE tokenizer.json in the RoBERTa layout.
inline json roberta_json(const std::string& corpus, std::size_t merges_count) {
  json vocab = json::object();
  std::uint32_t id = 0;
  for (const char* special : {"<s>", "<pad>", "</s>", "<unk>"}) vocab[special] = id++;
  for (int b = 0; b < 256; ++b) {
    if (!vocab.contains(byte_symbol_text()[b])) vocab[byte_symbol_text()[b]] = id++;
  }
  json merges = json::array();
  for (const auto& [a, b] : learn_byte_level_merges(corpus, merges_count)) {
    if (!vocab.contains(a + b)) vocab[a + b] = id++;
    merges.push_back(a + " " + b);
  }
  const std::uint32_t mask = id++;
  vocab["<mask>"] = mask;
  auto added = [](std::uint32_t i, const char* content, bool lstrip) {
    return json{{"id", i},          {"content", content}, {"single_word", false},
                {"lstrip", lstrip}, {"rstrip", false},    {"normalized", false},
                {"special", true}};
  };
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {added(0, "<s>", false), added(1, "<pad>", false), added(2, "</s>", false),
        added(3, "<unk>", false), added(mask, "<mask>", true)}},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "ByteLevel"},
        {"add_prefix_space", true},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"post_processor",
       {{"type", "RobertaProcessing"},
        {"sep", {"</s>", 2}},
        {"cls", {"<s>", 0}},
        {"trim_offsets", true},
        {"add_prefix_space", true}}},
      {"decoder",
       {{"type", "ByteLevel"},
        {"add_prefix_space", true},
        {"trim_offsets", true},
        {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
}

// WordPiece vocabulary: specials, characters (alone and as continuations),
// the corpus' frequent words, and their endings as continuations.
inline json wordpiece_vocab(const std::string& corpus, std::size_t words_count,
                            const std::vector<std::string>& extra_chars) {
  json vocab = json::object();
  std::uint32_t id = 0;
  auto put = [&](const std::string& t) {
    if (!vocab.contains(t)) vocab[t] = id++;
  };
  for (const char* s : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) put(s);
  for (char c = 33; c < 127; ++c) {
    if (c >= 'A' && c <= 'Z') continue;
    put(std::string(1, c));
    put("##" + std::string(1, c));
  }
  for (const auto& c : extra_chars) {
    put(c);
    put("##" + c);
  }
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto& [w, n] : word_counts(corpus)) {
    std::string lower;
    for (char c : w) {
      if (std::isalpha(static_cast<unsigned char>(c))) lower += static_cast<char>(std::tolower(c));
    }
    if (!lower.empty()) ranked.emplace_back(n, lower);
  }
  std::sort(ranked.rbegin(), ranked.rend());
  for (std::size_t k = 0; k < ranked.size() && k < words_count; ++k) {
    const auto& w = ranked[k].second;
    put(w);
    if (w.size() > 2) put(w.substr(0, w.size() / 2 + 1));
    for (std::size_t cut = 1; cut < w.size() && w.size() - cut <= 5; ++cut)
      put("##" + w.substr(cut));
  }
  return vocab;
}

inline json special_added(std::uint32_t id, const std::string& content) {
  return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", false},
          {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// A BERT-style tokenizer.json (WordPiece, BertNormalizer, BertPreTokenizer).
inline json bert_json(const std::string& corpus, std::size_t words_count) {
  const json vocab = wordpiece_vocab(
      corpus, words_count, {"我", "爱", "北", "京", "天", "安", "门", "東", "e", "a", "n", "o"});
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {special_added(0, "[PAD]"), special_added(1, "[UNK]"), special_added(2, "[CLS]"),
        special_added(3, "[SEP]"), special_added(4, "[MASK]")}},
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", vocab}}},
  };
}

// Files of the real families' sizes for the load times: a WordPiece
// vocabulary of 30,522 entries (BERT's) and a byte-level BPE of 50,000
// merges (RoBERTa's).
inline std::string full_size_wordpiece(const json& small) {
  json j = small;
  json& vocab = j["model"]["vocab"];
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> letter('a', 'z'), len(2, 9);
  std::uint32_t id = static_cast<std::uint32_t>(vocab.size());
  while (vocab.size() < 30522) {
    std::string w;
    for (int k = len(rng); k > 0; --k) w += static_cast<char>(letter(rng));
    if (id % 3 == 0) w = "##" + w;
    if (!vocab.contains(w)) vocab[w] = id++;
  }
  return j.dump();
}

inline std::string full_size_byte_pair(const json& small) {
  json j = small;
  json vocab = json::object(), merges = json::array();
  std::uint32_t id = 0;
  const auto& symbols = byte_symbol_text();
  for (const auto& s : symbols) vocab[s] = id++;
  for (std::size_t i = 0; merges.size() < 50000; ++i) {
    const std::string& a = symbols[(i * 7919) % 256];
    const std::string& b = symbols[(i / 256) % 256];
    if (vocab.contains(a + b)) continue;
    vocab[a + b] = id++;
    merges.push_back(a + " " + b);
  }
  j["model"]["vocab"] = vocab;
  j["model"]["merges"] = merges;
  j["added_tokens"] = json::array();
  j["post_processor"] = nullptr;
  return j.dump();
}

// A darts-clone double array over `keys`, each mapped to its value, in
// the layout SentencePiece's precompiled character maps use.
inline std::vector<std::uint32_t> double_array(const std::map<std::string, std::uint32_t>& keys) {
  struct Node {
    std::map<unsigned char, int> children;
    std::optional<std::uint32_t> value;
  };
  std::vector<Node> trie(1);
  for (const auto& [key, value] : keys) {
    int at = 0;
    for (unsigned char c : key) {
      auto it = trie[at].children.find(c);
      if (it == trie[at].children.end()) {
        trie.push_back({});
        it = trie[at].children.emplace(c, static_cast<int>(trie.size() - 1)).first;
      }
      at = it->second;
    }
    trie[at].value = value;
  }
  std::vector<std::uint32_t> units(1024, 0);
  std::vector<bool> used(1024, false);
  used[0] = true;
  // Place each node's children (and its value, under label 0) at pos ^ offset ^ label.
  std::vector<std::pair<int, std::size_t>> work{{0, 0}};
  while (!work.empty()) {
    auto [node, pos] = work.back();
    work.pop_back();
    std::vector<unsigned> labels;
    if (trie[node].value) labels.push_back(0);
    for (const auto& [c, child] : trie[node].children) labels.push_back(c);
    if (labels.empty()) continue;
    std::size_t offset = 1;
    for (;; ++offset) {
      bool ok = true;
      for (unsigned l : labels) {
        const std::size_t q = pos ^ offset ^ l;
        if (q >= units.size()) {
          units.resize(q + 256, 0);
          used.resize(q + 256, false);
        }
        if (used[q]) {
          ok = false;
          break;
        }
      }
      if (ok) break;
    }
    const std::uint32_t leaf = trie[node].value ? (1u << 8) : 0;
    units[pos] = (units[pos] & 0xFFu) | leaf | static_cast<std::uint32_t>(offset << 10);
    for (unsigned l : labels) used[pos ^ offset ^ l] = true;
    if (trie[node].value) units[pos ^ offset] = *trie[node].value | (1u << 31);
    for (const auto& [c, child] : trie[node].children) {
      const std::size_t q = pos ^ offset ^ c;
      units[q] = c;
      work.emplace_back(child, q);
    }
  }
  return units;
}

inline std::string base64(const std::string& in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A precompiled character map rewriting each key into its replacement.
inline std::string precompiled_charsmap(const std::map<std::string, std::string>& rewrites) {
  std::string normalized;
  std::map<std::string, std::uint32_t> keys;
  for (const auto& [from, to] : rewrites) {
    keys[from] = static_cast<std::uint32_t>(normalized.size());
    normalized += to;
    normalized.push_back('\0');
  }
  const auto units = double_array(keys);
  std::string blob;
  const std::uint32_t trie_bytes = static_cast<std::uint32_t>(units.size() * 4);
  blob.append(reinterpret_cast<const char*>(&trie_bytes), 4);
  blob.append(reinterpret_cast<const char*>(units.data()), units.size() * 4);
  blob += normalized;
  return base64(blob);
}

// Runs the peer on a file and a request (see peer_encode.js); the parsed
// answer, or a null value with the peer's error in `error`.
inline json run_peer(const std::filesystem::path& dir, const std::string& tokenizer_json,
                     const json& request, std::string& error) {
  const auto tok = dir / "tokenizer.json";
  const auto req = dir / "request.json";
  const auto out = dir / "peer.json";
  const auto err = dir / "peer.err";
  std::ofstream(tok, std::ios::binary) << tokenizer_json;
  std::ofstream(req, std::ios::binary) << request.dump();
  const std::string cmd = std::string("cd '") + TAVRO_SOURCE_ROOT + "' && '" + TAVRO_NODE + "' '" +
                          TAVRO_PEER_SCRIPT + "' '" + tok.string() + "' '" + req.string() + "' '" +
                          out.string() + "' 2>'" + err.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream in(err);
    error.assign(std::istreambuf_iterator<char>(in), {});
    return json();
  }
  std::ifstream in(out);
  return json::parse(in);
}

}  // namespace tavro::tokenizers::testing
