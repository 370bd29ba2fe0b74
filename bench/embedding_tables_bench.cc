// Compaction of an embedding table of FLOAT[384] vectors with a tenth of
// its rows masked by a deletion mask (the live rows read, written to one
// new Parquet object and built into new ANN segments of 4096 rows, then
// published), against its anchor in the same run: DuckDB's COPY of the
// same live rows to Parquet plus our segment build of those rows.
// TAVRO_BENCH_ROWS sets the table's rows (default 1,048,576).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "ai/pipeline/embedding_upkeep.h"
#include "db/catalog/catalog.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/segment_build.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/result_store.h"
#include "platform/engine/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr std::int32_t kDims = 384;
constexpr std::uint64_t kSegmentRows = 4096;

std::int64_t bench_rows() {
  const char* text = std::getenv("TAVRO_BENCH_ROWS");
  return text ? std::atoll(text) : std::int64_t{1} << 20;
}

bool masked(std::int64_t i) {
  return i % 10 == 0;
}

std::shared_ptr<engine::Engine> bench_engine() {
  static auto e = engine::Engine::open({}).value();
  return e;
}

fs::path bench_dir() {
  static fs::path dir = [] {
    fs::path d = fs::canonical(fs::temp_directory_path()) /
                 fmt::format("tavro-compaction-bench-{}", ::getpid());
    fs::create_directories(d / "root");
    fs::create_directories(d / "catalog");
    return d;
  }();
  return dir;
}

const std::vector<store::EmbeddingPair>& table_rows() {
  static std::vector<store::EmbeddingPair> rows = [] {
    std::vector<store::EmbeddingPair> out;
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    for (std::int64_t i = 0; i < bench_rows(); ++i) {
      std::vector<float> v(kDims);
      float sum = 0;
      for (auto& x : v) {
        x = normal(rng);
        sum += x * x;
      }
      for (auto& x : v) x /= std::sqrt(sum);
      out.emplace_back(fmt::format("r{}", i), std::move(v));
    }
    return out;
  }();
  return rows;
}

// Two stores over one catalog and root: one writes the tables to compact
// (without an index, which the benchmark does not time), the other
// compacts with the ANN build.
struct Stores {
  std::shared_ptr<store::ResultStore> plain, indexed;
};
const Stores& stores() {
  static Stores s = [] {
    catalog::SqliteOpenOptions co;
    co.artifact_dir = (bench_dir() / "catalog").string();
    co.env = config::env_from_map({});
    auto cat = catalog::Catalog::open_sqlite(co).value();
    (void)cat.migrate().value();
    const std::string root = "file://" + (bench_dir() / "root").string();
    auto open = [&](bool index) {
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
      if (index) so.index_build = index::build_ann_segment;
      so.cache_dir = bench_dir() / (index ? "cache-indexed" : "cache-plain");
      return store::ResultStore::open(std::move(so)).value();
    };
    return Stores{open(false), open(true)};
  }();
  return s;
}

// A generated table of every row, and a version masking a tenth of them.
Result<std::string> masked_table(int n) {
  const auto& st = *stores().plain;
  store::NewResultTable q;
  q.table_name = fmt::format("bench_{}", n);
  q.source_id = "src";
  q.key_column = "id";
  q.model = "m";
  store::FinishInputs finish{{store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
                             store::ProducingDescriptor{store::ProducingDescriptor::Embedding{
                                 "m",
                                 config::ModelTask::TextEmbedding,
                                 "src",
                                 {"body"},
                                 "id",
                                 static_cast<std::uint64_t>(kDims)}},
                             store::materialization_env_host()};
  auto row = st.write_table(q, kDims, table_rows(), std::move(finish));
  if (!row) return fail(std::move(row.error()));
  auto current = st.load_current_manifest(*row);
  if (!current) return fail(std::move(current.error()));
  // Version 0 lists the table's own object and masks nothing (no mask
  // may reach before version 0); version 1 masks a tenth of its rows.
  const std::string digest = std::get<store::CurrentTable::Unversioned>(current->state).digest;
  for (const bool masking : {false, true}) {
    auto reread = catalog::ResultRepo(st.catalog()).find_table(row->table_name);
    if (!reread || !*reread) return fail(TavroError::other("bench table vanished"));
    auto version = st.begin_version(**reread);
    if (!version) return fail(std::move(version.error()));
    store::DeletionMaskSet mask;
    if (masking) {
      for (std::int64_t i = 0; i < bench_rows(); ++i)
        if (masked(i)) mask.record(fmt::format("r{}", i), (*version)->version() - 1);
      if (auto ref = store::write_version_deletes(**version, st.parquet(), mask); !ref)
        return fail(std::move(ref.error()));
    }
    store::VersionManifest m;
    m.version_format = 1;
    m.table = row->table_name;
    m.version = (*version)->version();
    m.parent = (*version)->parent();
    m.definition_hash = row->definition_hash.value_or("");
    m.delta = store::VersionDelta{
        store::ProducingDescriptor{store::ProducingDescriptor::Statement{"DELETE"}}, {}};
    m.fragments = {store::FragmentRef{row->parquet_path, -1,
                                      static_cast<std::uint64_t>(bench_rows()), digest}};
    m.masked_rows = mask.size();
    m.live_rows = static_cast<std::uint64_t>(bench_rows()) - mask.size();
    m.identity = fmt::format("{}@v{}", row->table_name, m.version);
    m.produced_by = "bench";
    m.engine_version = engine::Engine::library_version();
    if (auto put = store::put_version_object(**version, m); !put)
      return fail(std::move(put.error()));
    if (auto published = (*version)->publish(m.identity, "[]", m.live_rows, m.masked_rows);
        !published)
      return fail(std::move(published.error()));
  }
  return row->table_name;
}

void BM_Compaction(benchmark::State& state) {
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto table = masked_table(n++);
    if (!table) return state.SkipWithError(table.error().display().c_str());
    state.ResumeTiming();
    auto report = pipeline::compact_embedding_table(*stores().indexed, *table, {kSegmentRows});
    if (!report) return state.SkipWithError(report.error().display().c_str());
    state.counters["live_rows"] = static_cast<double>(report->live_rows);
  }
  state.SetItemsProcessed(state.iterations() * bench_rows());
}

void BM_DuckDbCopyAndSegmentBuild(benchmark::State& state) {
  auto table = masked_table(1000000);
  if (!table) return state.SkipWithError(table.error().display().c_str());
  auto row = catalog::ResultRepo(stores().plain->catalog()).find_table(*table).value().value();
  auto conn = bench_engine()->connect().value();
  if (!conn->execute(fmt::format(
          "CREATE OR REPLACE TABLE bench_live AS SELECT * FROM read_parquet('{}') WHERE "
          "CAST(substr(_row_id, 2) AS BIGINT) % 10 <> 0",
          row.parquet_path.substr(7))))
    return state.SkipWithError("live rows not read");
  store::SegmentRows live;
  for (std::int64_t i = 0; i < bench_rows(); ++i) {
    if (masked(i)) continue;
    live.row_ids.push_back(table_rows()[static_cast<std::size_t>(i)].first);
    live.vectors.push_back(table_rows()[static_cast<std::size_t>(i)].second);
  }
  int n = 0;
  for (auto _ : state) {
    const fs::path file = bench_dir() / fmt::format("duckdb-{}.parquet", n++);
    if (auto done = conn->execute(fmt::format(
            "COPY bench_live TO '{}' (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 1, "
            "ROW_GROUP_SIZE 65536)",
            file.string()));
        !done)
      return state.SkipWithError(done.error().display().c_str());
    store::SegmentBuilder segments(kDims, stores().indexed->ann(), config::StoragePrecision::F32,
                                   kSegmentRows, index::build_ann_segment);
    for (std::size_t from = 0; from < live.row_ids.size(); from += 65536) {
      const std::size_t to = std::min(from + 65536, live.row_ids.size());
      if (!segments.push({live.row_ids.begin() + from, live.row_ids.begin() + to},
                         {live.vectors.begin() + from, live.vectors.begin() + to}))
        return state.SkipWithError("segment push failed");
    }
    auto built = segments.finish();
    if (!built) return state.SkipWithError(built.error().display().c_str());
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * bench_rows());
  (void)conn->execute("DROP TABLE bench_live");
}

BENCHMARK(BM_Compaction)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DuckDbCopyAndSegmentBuild)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
