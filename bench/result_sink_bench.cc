// Result-table sink throughput: 1,048,576 embedding rows (FLOAT[384]) of
// inference output written through the sink into a building table on a
// local result root (Parquet object, segment cuts, segment rows), against
// DuckDB's own COPY of the same rows to a local Parquet file with the same
// writer settings, in the same run.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "db/catalog/catalog.h"
#include "db/store/write/result_table_sink.h"
#include "platform/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr std::int64_t kRows = 1 << 20;
constexpr std::int64_t kBatchRows = 65536;
constexpr std::int32_t kDims = 384;

std::shared_ptr<engine::Engine> bench_engine() {
  static auto e = engine::Engine::open({}).value();
  return e;
}

fs::path bench_dir() {
  static fs::path dir = [] {
    fs::path d =
        fs::canonical(fs::temp_directory_path()) / fmt::format("tavro-sink-bench-{}", ::getpid());
    fs::create_directories(d / "root");
    fs::create_directories(d / "catalog");
    return d;
  }();
  return dir;
}

arrow::SchemaPtr inference_schema() {
  return arrow::schema(
      {arrow::field("_row_id", arrow::utf8()), arrow::field("_source", arrow::utf8()),
       arrow::field("_model", arrow::utf8()), arrow::field("_status", arrow::utf8()),
       arrow::field("vector", arrow::embedding_type(kDims))});
}

// The model output of the whole table (built once, outside the timing).
const std::vector<arrow::RecordBatch>& inference_batches() {
  static std::vector<arrow::RecordBatch> batches = [] {
    std::vector<arrow::RecordBatch> out;
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (std::int64_t first = 0; first < kRows; first += kBatchRows) {
      std::vector<std::optional<std::string>> ids, sources(kBatchRows, "src"),
          models(kBatchRows, "m"), status(kBatchRows, "ok");
      for (std::int64_t i = 0; i < kBatchRows; ++i) ids.push_back(fmt::format("r{}", first + i));
      std::vector<float> values(static_cast<std::size_t>(kBatchRows * kDims));
      for (auto& v : values) v = dist(rng);
      out.push_back(
          arrow::RecordBatch::make(inference_schema(),
                                   {arrow::make_string_array(arrow::utf8(), ids).value(),
                                    arrow::make_string_array(arrow::utf8(), sources).value(),
                                    arrow::make_string_array(arrow::utf8(), models).value(),
                                    arrow::make_string_array(arrow::utf8(), status).value(),
                                    arrow::make_embedding_array(kDims, values).value()})
              .value());
    }
    return out;
  }();
  return batches;
}

void BM_ResultSink(benchmark::State& state) {
  const auto& batches = inference_batches();
  catalog::SqliteOpenOptions co;
  co.artifact_dir = (bench_dir() / "catalog").string();
  co.env = config::env_from_map({});
  auto cat = catalog::Catalog::open_sqlite(co).value();
  if (!cat.migrate()) return state.SkipWithError("migrate failed");
  const std::string root = "file://" + (bench_dir() / "root").string();
  storage::RegistryOptions ro;
  ro.local_directories = {(bench_dir() / "root").string()};
  ro.result_root = storage::StorageUrl::parse(root).value();
  store::ResultStoreOptions so{storage::StorageUrl::parse(root).value(),
                               catalog::TenantCatalog(cat, db::TenantBinding::make()),
                               std::make_shared<storage::StorageRegistry>(std::move(ro)),
                               bench_engine(),
                               {},
                               nullptr,
                               {},
                               bench_dir()};
  auto st = store::ResultStore::open(std::move(so)).value();
  // Every run of the benchmark (one per repetition) shares the catalog: a
  // name is never used twice in the process.
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::NewResultTable q;
    q.table_name = fmt::format("bench_{}", n++);
    q.source_id = "src";
    q.kind = catalog::ResultTableKind::Model;
    auto begun = st->begin_table(q);
    if (!begun) return state.SkipWithError(begun.error().display().c_str());
    auto table = std::move(*begun);
    ArrowArrayStream raw;
    if (!arrow::export_stream(inference_schema(), batches, &raw))
      return state.SkipWithError("export failed");
    store::SinkShape::Embedding shape;
    shape.dimensions = kDims;
    shape.segment_rows = 4096;
    store::ResultTableSink sink(store::SinkShape{shape}, *st, *table, engine::ArrowStream(raw));
    state.ResumeTiming();
    auto summary = std::move(sink).finalize();
    state.PauseTiming();
    if (!summary) return state.SkipWithError(summary.error().display().c_str());
    state.counters["file_MB"] =
        static_cast<double>(fs::file_size(table->object_url().text().substr(7))) / 1e6;
    state.counters["segments"] = static_cast<double>(summary->segment_ids.size());
    (void)table->abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DuckDbCopy(benchmark::State& state) {
  auto conn = bench_engine()->connect().value();
  if (!conn->execute(fmt::format(
          "CREATE OR REPLACE TABLE bench_embeddings AS SELECT 'r' || i AS _row_id, 'src' AS "
          "_source_id, 'm' AS _model_id, list_transform(range({0}), x -> (random() * 2 - "
          "1)::FLOAT)::FLOAT[{0}] AS vector, NULL::VARCHAR AS _content_hash FROM range({1}) t(i)",
          kDims, kRows)))
    return state.SkipWithError("table build failed");
  int n = 0;
  for (auto _ : state) {
    fs::path file = bench_dir() / fmt::format("duckdb-{}.parquet", n++);
    auto done = conn->execute(fmt::format(
        "COPY bench_embeddings TO '{}' (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 1, "
        "ROW_GROUP_SIZE 65536)",
        file.string()));
    if (!done) state.SkipWithError(done.error().display().c_str());
    state.PauseTiming();
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  (void)conn->execute("DROP TABLE bench_embeddings");
}

BENCHMARK(BM_ResultSink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DuckDbCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
