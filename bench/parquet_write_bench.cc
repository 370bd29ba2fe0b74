// Parquet write throughput: 1,048,576 embedding rows (id + FLOAT[128])
// through StorageWriter to a local result root, against DuckDB's own COPY of
// an equal table to a local file with the same writer settings.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "db/storage/parquet.h"
#include "platform/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr std::int64_t kRows = 1 << 20;
constexpr std::int64_t kBatchRows = 65536;
constexpr std::int32_t kDims = 128;

std::shared_ptr<engine::Engine> bench_engine() {
  static auto e = engine::Engine::open({}).value();
  return e;
}

fs::path bench_dir() {
  static fs::path dir = [] {
    fs::path d = fs::canonical(fs::temp_directory_path()) /
                 fmt::format("tavro-parquet-bench-{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

arrow::SchemaPtr bench_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false),
                        arrow::field("embedding", arrow::embedding_type(kDims), false)});
}

// The batches of the whole table (built once, outside the timing).
const std::vector<arrow::RecordBatch>& bench_batches() {
  static std::vector<arrow::RecordBatch> batches = [] {
    std::vector<arrow::RecordBatch> out;
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (std::int64_t first = 0; first < kRows; first += kBatchRows) {
      std::vector<std::optional<std::int64_t>> ids;
      std::vector<float> values(static_cast<std::size_t>(kBatchRows * kDims));
      for (std::int64_t i = 0; i < kBatchRows; ++i) ids.push_back(first + i);
      for (auto& v : values) v = dist(rng);
      out.push_back(
          arrow::RecordBatch::make(bench_schema(),
                                   {arrow::make_array<std::int64_t>(arrow::int64(), ids).value(),
                                    arrow::make_embedding_array(kDims, values).value()})
              .value());
    }
    return out;
  }();
  return batches;
}

// Arg 0: a local result root; arg 1: the in-process memory store (no
// second copy of the file on disk).
void BM_StorageWriter(benchmark::State& state) {
  const auto& batches = bench_batches();
  bool memory = state.range(0) == 1;
  storage::RegistryOptions o;
  o.local_directories = {bench_dir().string()};
  o.result_root = storage::StorageUrl::parse(memory ? std::string("memory://bench")
                                                    : "file://" + bench_dir().string())
                      .value();
  storage::StorageRegistry registry(std::move(o));
  storage::ParquetContext context{bench_engine(), bench_dir()};
  int n = 0;
  for (auto _ : state) {
    std::string text = memory ? fmt::format("memory://bench/ours-{}.parquet", n++)
                              : fmt::format("file://{}/ours-{}.parquet", bench_dir().string(), n++);
    auto url = storage::StorageUrl::parse(text).value();
    auto handle = storage::ObjectStoreHandle::resolve(registry, url).value();
    auto writer = storage::StorageWriter::open(context, handle, bench_schema()).value();
    for (const auto& b : batches) {
      if (!writer->write(b)) state.SkipWithError("write failed");
    }
    auto rows = writer->close();
    if (!rows) state.SkipWithError(rows.error().display().c_str());
    state.PauseTiming();
    std::string path = url.object_path().value();
    state.counters["file_MB"] = static_cast<double>(handle.get(path).value().size()) / 1e6;
    // Clean-up between iterations; the next write replaces the object anyway.
    (void)handle.delete_object(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kRows * (8 + kDims * 4));
}

void BM_DuckDbCopy(benchmark::State& state) {
  auto conn = bench_engine()->connect().value();
  if (!conn->execute(fmt::format(
          "CREATE OR REPLACE TABLE bench_embeddings AS SELECT i::BIGINT AS id, "
          "list_transform(range({0}), x -> (random() * 2 - 1)::FLOAT)::FLOAT[{0}] AS embedding "
          "FROM range({1}) t(i)",
          kDims, kRows))) {
    state.SkipWithError("table build failed");
    return;
  }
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
  state.SetBytesProcessed(state.iterations() * kRows * (8 + kDims * 4));
}

BENCHMARK(BM_StorageWriter)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_DuckDbCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
