// The inference chain against its anchors, in one run:
// - 10,000 rows through the chain over a 6-layer, 384-wide random BERT on
//   the local backend (2 partitions, batch 32), against the same rows
//   through the backend's own prepare and forward in batches of 32;
// - 1,000,000 rows of the engine's `SELECT id, body FROM docs` through the
//   chain with a zero-cost backend, against the same query alone.
// Rows per second are reported as items per second.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "ai/inference/local_model.h"
#include "ai/inference/model_cache.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/engine/engine.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "query/inference/inference_chain.h"
#include "query/inference/local_backend.h"
#include "query/inference/testing/scripted_backend.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr int kBertRows = 10000;
constexpr int kScanRows = 1000000;

arrow::SchemaPtr docs_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8())});
}

// Drains a run fed from another thread; the number of output rows.
std::int64_t run_all(const query::InferenceChain& chain, std::vector<arrow::RecordBatch> input) {
  auto run = chain.start();
  std::jthread feeder([&] {
    for (auto& b : input) {
      if (!run->push(std::move(b))) break;
    }
    run->finish_input();
  });
  std::int64_t rows = 0;
  for (;;) {
    auto next = run->next();
    if (!next || !*next) break;
    rows += (*next)->num_rows();
  }
  return rows;
}

struct BertFixture {
  fs::path root =
      fs::temp_directory_path() / fmt::format("tavro-inference-sql-bench-{}", ::getpid());
  std::shared_ptr<inference::ModelCache> cache;
  std::vector<arrow::RecordBatch> batches;  // engine-sized batches of (id, body)
  std::vector<arrow::Array> texts;          // the same rows, 32 a batch

  BertFixture() {
    const fs::path dir = root / "bert";
    encoders::testing::BertShape shape;
    shape.hidden = 384;
    shape.heads = 6;
    shape.layers = 6;
    shape.intermediate = 1536;
    shape.positions = 512;
    std::mt19937 rng(3);
    const auto tok =
        tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 4000), 400);
    shape.vocab = tok["model"]["vocab"].size() + 1;
    encoders::testing::write_bert_checkpoint(dir, shape, "", 5);
    std::ofstream(dir / "tokenizer.json") << tok.dump();
    std::vector<std::string> values;
    for (int i = 0; i < kBertRows; ++i)
      values.push_back(tokenizers::testing::synthetic_text(rng, 12));
    for (int first = 0; first < kBertRows; first += 2048) {
      arrow::PrimitiveBuilder<std::int64_t> ids(arrow::int64());
      arrow::BinaryBuilder bodies(arrow::utf8());
      for (int i = first; i < std::min(kBertRows, first + 2048); ++i) {
        ids.append(i);
        bodies.append(values[i]);
      }
      batches.push_back(
          *arrow::RecordBatch::make(docs_schema(), {*ids.finish(), *bodies.finish()}));
    }
    for (int first = 0; first < kBertRows; first += 32) {
      arrow::BinaryBuilder b(arrow::utf8());
      for (int i = first; i < std::min(kBertRows, first + 32); ++i) b.append(values[i]);
      texts.push_back(*b.finish());
    }
    inference::ModelCacheOptions options;
    options.device_request.devices = {-1};
    options.device_request.ordinal = -1;
    options.local_model_root = root;
    cache = std::make_shared<inference::ModelCache>(std::move(options));
  }
  ~BertFixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

BertFixture& bert() {
  static BertFixture f;
  return f;
}

query::InferenceSpec spec(query::ModelSource source, std::uint64_t dim, std::size_t partitions) {
  query::InferenceSpec s;
  s.source = std::move(source);
  s.task = query::ModelTask::TextEmbedding;
  s.content_columns = {"body"};
  s.key_column = "id";
  s.chunk = {32, 16384};
  s.embedding_dim = dim;
  s.partitions = partitions;
  return s;
}

void BM_ChainLocalBert(benchmark::State& state) {
  auto& f = bert();
  auto loader = query::cache_backend_loader(inference::InferenceContext(f.cache, std::nullopt));
  auto chain = query::InferenceChain::plan(
      docs_schema(), spec(model::ModelSource::local("bert"), 384, 2), {loader, nullptr, {}});
  if (!chain) {
    state.SkipWithError(chain.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    if (run_all(**chain, f.batches) != kBertRows) state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * kBertRows);
}
BENCHMARK(BM_ChainLocalBert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LocalBertForward32(benchmark::State& state) {
  auto& f = bert();
  auto handle =
      f.cache->get_or_load(model::ModelSource::local("bert"), query::ModelTask::TextEmbedding);
  if (!handle) {
    state.SkipWithError(handle.error().display().c_str());
    return;
  }
  inference::InferenceBackend backend(std::move(*handle));
  for (auto _ : state) {
    for (const auto& t : f.texts) {
      auto prepared = backend.prepare({t}, query::ModelTask::TextEmbedding);
      auto out = backend.forward(std::move(*prepared));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBertRows);
}
BENCHMARK(BM_LocalBertForward32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

struct ScanFixture {
  std::shared_ptr<engine::Engine> engine;
  std::unique_ptr<engine::Connection> conn;
  ScanFixture() {
    engine = *engine::Engine::open({});
    conn = *engine->connect();
    (void)conn->execute(
        fmt::format("CREATE TABLE docs AS SELECT i::BIGINT AS id, 'body of row ' || i AS body FROM "
                    "range({}) t(i)",
                    kScanRows));
  }
  // The query's batches as our arrays, read to the end.
  std::vector<arrow::RecordBatch> scan() {
    std::vector<arrow::RecordBatch> out;
    auto stream = conn->query_arrow("SELECT id, body FROM docs", 8192);
    if (!stream) return out;
    auto reader = arrow::StreamImporter::open(stream->get());
    if (!reader) return out;
    for (;;) {
      auto b = reader->next();
      if (!b || !*b) break;
      out.push_back(std::move(**b));
    }
    return out;
  }
};

ScanFixture& scan() {
  static ScanFixture f;
  return f;
}

void BM_EngineScan(benchmark::State& state) {
  auto& f = scan();
  for (auto _ : state) {
    auto batches = f.scan();
    benchmark::DoNotOptimize(batches);
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_EngineScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_ChainZeroCostScan(benchmark::State& state) {
  auto& f = scan();
  query::testing::Script script;
  script.width = 1;
  script.cost = [](std::string_view) { return 0u; };
  auto loader = std::make_shared<const query::testing::ScriptedLoader>(script);
  auto first = f.scan();
  auto chain = query::InferenceChain::plan(
      first.at(0).schema(), spec(model::ModelSource::local("zero"), 1, 1), {loader, nullptr, {}});
  if (!chain) {
    state.SkipWithError(chain.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    if (run_all(**chain, f.scan()) != kScanRows) state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_ChainZeroCostScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
