// Tokens per second encoding 4,096 texts of about 128 tokens with a
// WordPiece and a byte-level BPE tokenizer.json, on 16 threads and on one,
// against the npm `tokenizers` peer's encodeBatch (all cores) on the same
// file and texts, timed in the same run; and the time to load either file
// and to build the CLIP tokenizer from its merges.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include "platform/tokenizers/clip_bpe.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "platform/tokenizers/tokenizer.h"

namespace {

using namespace tavro::tokenizers;
using nlohmann::json;

constexpr std::size_t kTexts = 4096;
constexpr std::size_t kTargetTokens = 128;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "tokenizers bench: {}\n", what);
    std::exit(1);
  }
}

struct Setup {
  std::string file;
  Tokenizer tokenizer;
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  std::size_t tokens = 0;  // in one encoding of all texts
  double peer_tokens_per_second = 0;
};

Setup make(const std::string& name, const json& file_json, std::mt19937& rng) {
  const std::string file = file_json.dump();
  auto tok = Tokenizer::from_json(file);
  must(tok.has_value(), name + ": " + (tok ? "" : tok.error().display()));
  // Words per text for about 128 tokens, measured on a sample.
  const std::string sample = testing::synthetic_text(rng, 2000);
  auto e = tok->encode(sample, false);
  must(e.has_value(), "sample");
  const double per_word = static_cast<double>(e->ids.size()) / 2000.0;
  const auto words = static_cast<std::size_t>(static_cast<double>(kTargetTokens - 2) / per_word);
  Setup s{file, *tok, {}, {}, 0, 0};
  for (std::size_t i = 0; i < kTexts; ++i) s.texts.push_back(testing::synthetic_text(rng, words));
  s.views.assign(s.texts.begin(), s.texts.end());
  auto batch = s.tokenizer.encode_batch(s.views, true, 16);
  must(batch.has_value(), "batch");
  for (const auto& row : batch->ids) s.tokens += row.size();
  // The peer on the same file and texts.
  std::string error;
  const json out = testing::run_peer(std::filesystem::temp_directory_path(), file,
                                     {{"texts", s.texts},
                                      {"pairs", json::array()},
                                      {"truncations", json::array()},
                                      {"pad", false},
                                      {"timing", 5}},
                                     error);
  must(!out.is_null(), "peer: " + error);
  s.peer_tokens_per_second = out.back()["tokens_per_second"].get<double>();
  return s;
}

struct Fixtures {
  Setup wordpiece, bpe;
  std::string clip_vocab;
  std::string full_wordpiece, full_bpe;
};

Fixtures& fixtures() {
  static Fixtures f = [] {
    std::mt19937 rng(21);
    const std::string corpus = testing::synthetic_text(rng, 30000);
    const json bert = testing::bert_json(corpus, 8000),
               roberta = testing::roberta_json(corpus, 600);
    Fixtures out{make("wordpiece", bert, rng), make("bpe", roberta, rng),
                 testing::clip_vocab_text(testing::clip_merges(corpus)),
                 testing::full_size_wordpiece(bert), testing::full_size_byte_pair(roberta)};
    return out;
  }();
  return f;
}

void encode(benchmark::State& state, Setup& s, unsigned threads) {
  for (auto _ : state) {
    auto batch = s.tokenizer.encode_batch(s.views, true, threads);
    benchmark::DoNotOptimize(batch);
  }
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(s.tokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peer_tokens_per_second"] = s.peer_tokens_per_second;
  state.counters["tokens_per_text"] = static_cast<double>(s.tokens) / kTexts;
}

void BM_WordPiece16(benchmark::State& state) {
  encode(state, fixtures().wordpiece, 16);
}
void BM_WordPiece1(benchmark::State& state) {
  encode(state, fixtures().wordpiece, 1);
}
void BM_BytePair16(benchmark::State& state) {
  encode(state, fixtures().bpe, 16);
}
void BM_BytePair1(benchmark::State& state) {
  encode(state, fixtures().bpe, 1);
}

void load(benchmark::State& state, const std::string& file) {
  auto first = Tokenizer::from_json(file);
  must(first.has_value(), first ? "" : first.error().display());
  state.counters["file_bytes"] = static_cast<double>(file.size());
  for (auto _ : state) {
    auto tok = Tokenizer::from_json(file);
    benchmark::DoNotOptimize(tok);
  }
}
void BM_LoadWordPiece(benchmark::State& state) {
  load(state, fixtures().full_wordpiece);
}
void BM_LoadBytePair(benchmark::State& state) {
  load(state, fixtures().full_bpe);
}
void BM_BuildClip(benchmark::State& state) {
  for (auto _ : state) {
    auto tok = build_clip_tokenizer(fixtures().clip_vocab);
    benchmark::DoNotOptimize(tok);
  }
}

BENCHMARK(BM_WordPiece16)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WordPiece1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BytePair16)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BytePair1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoadWordPiece)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBytePair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildClip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
