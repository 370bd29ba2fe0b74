// The inference chain against its anchors, in one run:
// - 10,000 short rows through `SELECT * FROM annotate(...)` on an engine
//   session over a 6-layer, 384-wide random BERT on the local backend (one
//   partition, batch 32), and the same rows through the chain alone, both
//   against the same rows through the backend's own prepare and forward in
//   batches of 32;
// - the same rows read in key order, as an infer job reads its source: the
//   engine's ORDER BY stream through a keyed chain (costed rows re-sorted by
//   cost before chunking, outputs sorted back by ordinal), against that
//   stream fed through the rows function by the engine's threads; and a
//   keyed run over rows of mixed lengths (one long text in four), where
//   chunks cut in cost order save the padding;
// - 1,000,000 rows of the engine's `SELECT id, body FROM docs` through the
//   chain with a zero-cost backend, against the same query alone.
// Rows per second are reported as items per second.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "ai/inference/local_model.h"
#include "ai/inference/model_cache.h"
#include "base/quoting.h"
#include "db/config/config.h"
#include "db/session/query_function.h"
#include "db/session/session.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/engine/engine.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "query/inference/annotate_function.h"
#include "query/inference/inference_chain.h"
#include "query/inference/local_backend.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr int kBertRows = 10000;
constexpr int kScanRows = 1000000;

arrow::SchemaPtr docs_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8())});
}

// Drains a run fed from another thread by `next_input` (nothing at the
// end); the number of output rows.
std::int64_t run_fed(const query::InferenceChain& chain,
                     const std::function<std::optional<arrow::RecordBatch>()>& next_input) {
  auto run = chain.start();
  std::jthread feeder([&] {
    while (auto b = next_input()) {
      if (!run->push(std::move(*b))) break;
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

std::int64_t run_all(const query::InferenceChain& chain, std::vector<arrow::RecordBatch> input) {
  std::size_t next = 0;
  return run_fed(chain, [&]() -> std::optional<arrow::RecordBatch> {
    if (next == input.size()) return std::nullopt;
    return std::move(input[next++]);
  });
}

struct BertFixture {
  fs::path root =
      fs::temp_directory_path() / fmt::format("tavro-inference-sql-bench-{}", ::getpid());
  std::shared_ptr<inference::ModelCache> cache;
  std::vector<arrow::RecordBatch> batches;  // engine-sized batches of (id, body)
  std::vector<arrow::Array> texts;          // the same rows, 32 a batch
  std::vector<arrow::Array> mixed_texts;    // the mixed rows, 32 a batch
  std::vector<std::string> values;
  // As many rows again, one long text in four among short ones: chunks cut
  // in key order pad every short row to a long one.
  std::vector<std::string> mixed_values;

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
    for (int i = 0; i < kBertRows; ++i)
      values.push_back(tokenizers::testing::synthetic_text(rng, 12));
    std::mt19937 mixed_rng(11);
    for (int i = 0; i < kBertRows; ++i)
      mixed_values.push_back(tokenizers::testing::synthetic_text(mixed_rng, i % 4 == 0 ? 120 : 6));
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
      arrow::BinaryBuilder m(arrow::utf8());
      for (int i = first; i < std::min(kBertRows, first + 32); ++i) {
        b.append(values[i]);
        m.append(mixed_values[i]);
      }
      texts.push_back(*b.finish());
      mixed_texts.push_back(*m.finish());
    }
    inference::ModelCacheOptions options;
    options.device_request.devices = {-1};
    options.device_request.ordinal = -1;
    options.scheduler =
        std::make_shared<const concurrency::GpuScheduler>(*concurrency::GpuScheduler::create(
            {-1}, config::MemoryLimit::percent(90), 4, concurrency::CudaDriver::open()));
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
      docs_schema(), spec(model::ModelSource::local("bert"), 384, 1), {loader, nullptr, {}});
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

// An engine session that knows annotate, over the fixture's cache, with
// the rows in its table `docs`.
struct SqlFixture {
  std::shared_ptr<db::Session> session;
  std::unique_ptr<db::QueryConnection> conn;
  std::string error;

  SqlFixture() {
    auto& f = bert();
    auto config = std::make_shared<config::TavroConfig>(config::TavroConfig::defaults({}));
    config->artifact_dir = f.root / "art";
    config->gpu.device = -1;
    auto opened = db::Session::open(nullptr, config, db::TenantBinding::make());
    if (!opened) {
      error = opened.error().display();
      return;
    }
    session = std::move(*opened);
    query::AnnotateSettings settings;
    settings.cache = f.cache;
    settings.chunk = {32, 16384};
    settings.partitions = 1;
    session->register_function(query::annotate_function(settings));
    session->register_plan_function(query::annotate_rows_function(settings));
    auto c = session->connect();
    if (!c) {
      error = c.error().display();
      return;
    }
    conn = std::move(*c);
    for (const auto& [table, values] :
         {std::pair{"docs", &f.values}, std::pair{"docs_mixed", &f.mixed_values}}) {
      if (auto st = conn->execute(fmt::format("CREATE TABLE {} (id BIGINT, body VARCHAR)", table));
          !st) {
        error = st.error().display();
        return;
      }
      for (int first = 0; first < kBertRows; first += 500) {
        std::string sql = fmt::format("INSERT INTO {} VALUES ", table);
        for (int i = first; i < std::min(kBertRows, first + 500); ++i)
          sql += fmt::format("{}({}, {})", i == first ? "" : ", ", i,
                             quote_string_literal((*values)[i]));
        if (auto st = conn->execute(sql); !st) {
          error = st.error().display();
          return;
        }
      }
    }
  }
};

SqlFixture& sql() {
  static SqlFixture f;
  return f;
}

// Times `start` (a statement's or a run's stream over the fixture's rows)
// drained to its end, once an iteration.
void time_streams(benchmark::State& state,
                  const std::function<Result<engine::ArrowStream>(SqlFixture&)>& start) {
  auto& f = sql();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto stream = start(f);
    if (!stream) {
      state.SkipWithError(stream.error().display().c_str());
      return;
    }
    auto reader = arrow::StreamImporter::open(stream->get());
    std::int64_t rows = 0;
    for (;;) {
      auto b = reader->next();
      if (!b) {
        state.SkipWithError(b.error().display().c_str());
        return;
      }
      if (!*b) break;
      rows += (*b)->num_rows();
    }
    if (rows != kBertRows) state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * kBertRows);
}

void BM_AnnotateSqlLocalBert(benchmark::State& state) {
  time_streams(state, [](SqlFixture& f) {
    return f.conn->query_arrow(
        "SELECT * FROM annotate('local:bert', 'text_embedding', 'docs', 'id', 'body')");
  });
}
BENCHMARK(BM_AnnotateSqlLocalBert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The rows of `table` in key order through a keyed chain, as an infer job
// reads its source.
void time_keyed_feed(benchmark::State& state, std::string_view table) {
  auto loader =
      query::cache_backend_loader(inference::InferenceContext(bert().cache, std::nullopt));
  auto chain =
      query::InferenceChain::plan(docs_schema(), spec(model::ModelSource::local("bert"), 384, 1),
                                  {loader, nullptr, {}}, query::InputOrder::keyed("id"));
  if (!chain) {
    state.SkipWithError(chain.error().display().c_str());
    return;
  }
  time_streams(state, [&](SqlFixture& f) -> Result<engine::ArrowStream> {
    auto source = f.conn->query_arrow(fmt::format("SELECT id, body FROM {} ORDER BY id", table));
    if (!source) return fail(std::move(source.error()));
    return query::run_in_stream_order(*chain, std::move(*source), {},
                                      f.conn->engine_connection().engine().shared_from_this());
  });
}

void BM_InferKeyedFeedLocalBert(benchmark::State& state) {
  time_keyed_feed(state, "docs");
}
BENCHMARK(BM_InferKeyedFeedLocalBert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_InferKeyedFeedLocalBertMixed(benchmark::State& state) {
  time_keyed_feed(state, "docs_mixed");
}
BENCHMARK(BM_InferKeyedFeedLocalBertMixed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_InferRowsFunctionLocalBert(benchmark::State& state) {
  time_streams(state, [](SqlFixture& f) {
    return f.conn->query_arrow(
        fmt::format("SELECT * FROM {}((SELECT id, body FROM docs ORDER BY id), 'local:bert', "
                    "'text_embedding', 'id', 'body')",
                    query::kAnnotateRowsFunction));
  });
}
BENCHMARK(BM_InferRowsFunctionLocalBert)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Each batch of `texts` through the backend's own prepare and forward.
void time_forwards(benchmark::State& state, const std::vector<arrow::Array>& texts) {
  auto& f = bert();
  auto handle =
      f.cache->get_or_load(model::ModelSource::local("bert"), query::ModelTask::TextEmbedding);
  if (!handle) {
    state.SkipWithError(handle.error().display().c_str());
    return;
  }
  inference::InferenceBackend backend(std::move(*handle));
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto prepared = backend.prepare({t}, query::ModelTask::TextEmbedding);
      auto out = backend.forward(std::move(*prepared));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBertRows);
}

void BM_LocalBertForward32(benchmark::State& state) {
  time_forwards(state, bert().texts);
}
BENCHMARK(BM_LocalBertForward32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The mixed rows in key order, 32 a forward: the padding a keyed run paid
// when it cut its chunks in key order.
void BM_LocalBertForward32MixedKeyOrder(benchmark::State& state) {
  time_forwards(state, bert().mixed_texts);
}
BENCHMARK(BM_LocalBertForward32MixedKeyOrder)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A model that costs nothing: every row costs 0 tokens and its forward
// hands back zeros, so the chain's own work is all that is measured.
class ZeroBackend final : public query::ModelBackend {
 public:
  std::uint64_t embedding_dim() const override { return 1; }
  std::optional<float> target_std() const override { return std::nullopt; }
  std::optional<query::RegressionForm> regression_form() const override { return std::nullopt; }
  Result<std::vector<std::uint32_t>> row_costs(const std::vector<arrow::Array>& columns,
                                               query::ModelTask) const override {
    return std::vector<std::uint32_t>(static_cast<std::size_t>(columns.at(0).length()), 0);
  }
  Result<std::uint64_t> max_row_cost(query::ModelTask) const override { return 512; }
  Result<query::PreparedChunk> prepare(const std::vector<arrow::Array>& columns,
                                       query::ModelTask) const override {
    return query::PreparedChunk{static_cast<std::size_t>(columns.at(0).length())};
  }
  query::ForwardPermit admit_forward() const override { return query::ForwardPermit(nullptr); }
  std::expected<query::BackendOutput, query::ForwardError> forward(
      query::PreparedChunk chunk) const override {
    const auto n = std::any_cast<std::size_t>(chunk.value);
    query::BackendOutput out;
    out.float_outputs.emplace_back(n, 0.0f);
    out.head_shapes.emplace_back(n, 1);
    out.row_status.assign(n, 1);
    out.row_errors.assign(n, "");
    return out;
  }
};

class ZeroLoader final : public query::BackendLoader {
 public:
  Result<std::shared_ptr<const query::ModelBackend>> load(const query::ModelSource&,
                                                          query::ModelTask) const override {
    return std::make_shared<const ZeroBackend>();
  }
};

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
  // Calls `each` with the query's batches as our arrays, as they come.
  void scan(const std::function<void(arrow::RecordBatch)>& each) {
    auto stream = conn->query_arrow("SELECT id, body FROM docs", 8192);
    if (!stream) return;
    auto reader = arrow::StreamImporter::open(stream->get());
    if (!reader) return;
    for (;;) {
      auto b = reader->next();
      if (!b || !*b) break;
      each(std::move(**b));
    }
  }
};

ScanFixture& scan() {
  static ScanFixture f;
  return f;
}

void BM_EngineScan(benchmark::State& state) {
  auto& f = scan();
  for (auto _ : state) {
    std::int64_t rows = 0;
    f.scan([&](arrow::RecordBatch b) { rows += b.num_rows(); });
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_EngineScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_ChainZeroCostScan(benchmark::State& state) {
  auto& f = scan();
  arrow::SchemaPtr schema;
  f.scan([&](arrow::RecordBatch b) { schema = b.schema(); });
  // Chunks of the engine's own batch size: with a model that costs nothing
  // the chain's per-row work, not a forward's fixed cost, is what counts.
  auto zero = spec(model::ModelSource::local("zero"), 1, 4);
  zero.chunk = {8192, 1 << 20};
  auto chain = query::InferenceChain::plan(schema, std::move(zero),
                                           {std::make_shared<const ZeroLoader>(), nullptr, {}});
  if (!chain) {
    state.SkipWithError(chain.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    // The engine's stream feeds the chain as it is read.
    auto stream = f.conn->query_arrow("SELECT id, body FROM docs", 8192);
    auto reader = arrow::StreamImporter::open(stream->get());
    const auto rows = run_fed(**chain, [&]() -> std::optional<arrow::RecordBatch> {
      auto b = reader->next();
      if (!b || !*b) return std::nullopt;
      return std::move(**b);
    });
    if (rows != kScanRows) state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * kScanRows);
}
BENCHMARK(BM_ChainZeroCostScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
