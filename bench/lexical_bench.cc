// The lexical index on 1M short documents: the first search after a new
// table version (the index's build, then one search), and search latency
// p50/p99 with
// our BM25 rank function against FTS5's built-in bm25() on the same
// database, same queries, in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "db/index/lexical/lexical_index.h"
#include "db/index/lexical/testing/builtin_bm25.h"

namespace {

using namespace tavro;
using index::InMemoryLexicalIndex;
using index::LexicalAnalyzer;
using index::LexicalDocument;

constexpr int kDocuments = 1'000'000;
constexpr int kVocabulary = 50'000;
constexpr int kQueries = 300;
constexpr std::uint64_t kK = 10;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "lexical bench: {}\n", what);
    std::exit(1);
  }
}

// Words drawn with a Zipf-like skew, so that queries meet both common and
// rare terms.
struct Corpus {
  std::vector<std::string> words;
  std::discrete_distribution<int> pick;
  std::mt19937_64 rng{42};

  Corpus() {
    std::vector<double> weights;
    for (int i = 0; i < kVocabulary; ++i) {
      words.push_back(fmt::format("{}{}", static_cast<char>('a' + i % 26), i));
      weights.push_back(1.0 / std::pow(i + 1.0, 0.9));
    }
    pick = std::discrete_distribution<int>(weights.begin(), weights.end());
  }
  std::string text(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + words[pick(rng)];
    return out;
  }
  std::vector<LexicalDocument> documents() {
    std::vector<LexicalDocument> docs;
    docs.reserve(kDocuments);
    std::uniform_int_distribution<int> length(6, 14);
    for (int i = 0; i < kDocuments; ++i)
      docs.push_back({fmt::format("row{:07}", i), text(length(rng))});
    return docs;
  }
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    std::uniform_int_distribution<int> length(1, 3);
    for (int i = 0; i < kQueries; ++i) out.push_back(text(length(rng)));
    return out;
  }
};

struct Shared {
  std::vector<std::string> queries;
  std::shared_ptr<const InMemoryLexicalIndex> index;
};

Shared& shared() {
  static Shared s = [] {
    Corpus corpus;
    Shared out;
    auto index = InMemoryLexicalIndex::build(corpus.documents(), LexicalAnalyzer::English);
    must(index.has_value(), index ? "" : index.error().display());
    out.index = *index;
    out.queries = corpus.queries();
    return out;
  }();
  return s;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Each iteration runs every query once, timing each.
template <typename Search>
void run_queries(benchmark::State& state, Search&& search) {
  const auto& queries = shared().queries;
  std::vector<double> micros;
  for (auto _ : state) {
    for (const auto& q : queries) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(search(q));
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

// A table that gained a version is searched first: its index is built
// whole (the table read aside), then searched.
void BM_FirstSearchAfterNewVersion(benchmark::State& state) {
  Corpus corpus;
  auto queries = corpus.queries();
  for (auto _ : state) {
    state.PauseTiming();
    auto docs = corpus.documents();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto index = InMemoryLexicalIndex::build(std::move(docs), LexicalAnalyzer::English);
    must(index.has_value(), index ? "" : index.error().display());
    const auto t1 = std::chrono::steady_clock::now();
    auto hits = (*index)->search(queries.front(), kK);
    must(hits.has_value(), hits ? "" : hits.error().display());
    const auto t2 = std::chrono::steady_clock::now();
    state.counters["build_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters["search_ms"] = std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.counters["index_MB"] = static_cast<double>((*index)->bytes()) / 1e6;
  }
}
BENCHMARK(BM_FirstSearchAfterNewVersion)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SearchOurBm25(benchmark::State& state) {
  auto& s = shared();
  run_queries(state, [&](const std::string& q) {
    auto hits = s.index->search(q, kK);
    must(hits.has_value(), hits ? "" : hits.error().display());
    return hits->size();
  });
}
BENCHMARK(BM_SearchOurBm25)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SearchBuiltinBm25(benchmark::State& state) {
  auto& s = shared();
  auto builtin = index::testing::BuiltinBm25Search::open(*s.index);
  must(builtin.has_value(), builtin ? "" : builtin.error().display());
  run_queries(state, [&](const std::string& q) {
    auto hits = builtin->search(q, kK);
    must(hits.has_value(), hits ? "" : hits.error().display());
    return hits->size();
  });
}
BENCHMARK(BM_SearchBuiltinBm25)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
