// Materialising a nearest-row context set (k 10, mean) over every row of a
// 10 000-row embedding table of 64 dimensions, against its anchor in the
// same run: the same 10 000 searches issued directly through
// search_embedding_table, then one engine GROUP BY with vector_mean over
// the pooled keys. The goal is a ratio of at most 1.5.
//
// A materialisation also writes its table, which the anchor does not: the
// store's write of the same number of rows (one Parquet object and its
// vector index) is timed on its own, and the ratio without it reported
// beside the whole one.
//
// Setting up (the embedding table and its index) is not timed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "ai/pipeline/context/materialize.h"
#include "ai/session/inference_session.h"
#include "base/quoting.h"
#include "bench/local_ai.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/table_search.h"
#include "db/store/manifest/materialization_env.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRows = 10'000;
constexpr std::size_t kDims = 64;
constexpr std::uint64_t kK = 10;

using bench::must;

struct Setup {
  fs::path dir;
  std::optional<catalog::Catalog> catalog;
  std::shared_ptr<ai::InferenceSession> ai;
  std::vector<store::EmbeddingPair> rows;
  catalog::ResultTableRow table;
};

Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    out->dir = fs::temp_directory_path() / fmt::format("tavro-context-bench-{}", getpid());
    fs::create_directories(out->dir);
    auto config = std::make_shared<config::TavroConfig>(config::TavroConfig::defaults({}));
    config->artifact_dir = out->dir / "art";
    config->catalog.value = config::CatalogConfig::Sqlite{(out->dir / "catalog.db").string()};
    out->ai = bench::open_local_ai(config, out->catalog);
    std::mt19937_64 rng(9);
    std::normal_distribution<float> normal;
    for (std::size_t i = 0; i < kRows; ++i) {
      std::vector<float> v(kDims);
      for (auto& x : v) x = normal(rng);
      out->rows.emplace_back(fmt::format("n{}", i), std::move(v));
    }
    store::NewResultTable q;
    q.table_name = "emb";
    q.source_id = "src";
    q.key_column = "id";
    q.dimensions = kDims;
    using PD = store::ProducingDescriptor;
    auto written = out->ai->store()->write_table(
        q, kDims, out->rows,
        store::FinishInputs{
            {store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
            PD{PD::Embedding{
                "acme/enc", config::ModelTask::TextEmbedding, "src", {"body"}, "id", kDims}},
            store::materialization_env_host()});
    must(written.has_value(), written ? "" : written.error().display());
    out->table = *written;
    return out;
  }();
  return *s;
}

double materialize_seconds = 0;
double write_seconds = 0;

void BM_MaterializeAnnContext(benchmark::State& state) {
  Setup& s = setup();
  const compute::ComputeContext c = s.ai->compute_context();
  const pipeline::context::ContextEnv env{c.config, c.db_session, c.store, nullptr, {}, {}};
  pipeline::context::ContextSetRequest request;
  request.candidate_source = {pipeline::context::ContextCandidateSource::Ann{kK}};
  request.source_id = "src";
  request.embedding_table = "emb";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto table = pipeline::context::materialize_context(env, request, kDims, std::nullopt);
    must(table.has_value(), table ? "" : table.error().display());
    materialize_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(materialize_seconds);
  }
}

void BM_StoreWriteOfTheRows(benchmark::State& state) {
  Setup& s = setup();
  int n = 0;
  for (auto _ : state) {
    store::NewResultTable q;
    q.table_name = fmt::format("written_{}", n++);
    q.source_id = "src";
    q.dimensions = kDims;
    using PD = store::ProducingDescriptor;
    const auto start = std::chrono::steady_clock::now();
    auto written = s.ai->store()->write_table(
        q, kDims, s.rows,
        store::FinishInputs{
            {store::InputAnchor::unpinned_at_instant("src", "2026-01-01T00:00:00Z")},
            PD{PD::Statement{"SELECT 1"}},
            store::materialization_env_host()});
    must(written.has_value(), written ? "" : written.error().display());
    write_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(write_seconds);
  }
}

// The anchor: the searches the materialisation issues (k + 1, the target
// dropped), then one aggregate over every (target, key) pair.
void BM_SearchesAndOneGroupBy(benchmark::State& state) {
  Setup& s = setup();
  auto conn = s.ai->db_session().connect(std::nullopt);
  must(conn.has_value(), "connect");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    arrow::BinaryBuilder targets(arrow::utf8()), keys(arrow::utf8());
    for (const auto& [key, v] : s.rows) {
      index::TableSearch search;
      search.store = s.ai->store().get();
      search.conn = &(*conn)->engine_connection();
      search.table = s.table;
      search.query = v;
      search.k = kK + 1;
      auto hits = index::search_embedding_table(search);
      must(hits.has_value(), hits ? "" : hits.error().display());
      std::size_t taken = 0;
      for (const auto& hit : *hits) {
        if (hit.id == key || taken == kK) continue;
        targets.append(key);
        keys.append(hit.id);
        ++taken;
      }
    }
    auto pairs = arrow::RecordBatch::make(
        arrow::schema({arrow::field("t", arrow::utf8()), arrow::field("k", arrow::utf8())}),
        {*targets.finish(), *keys.finish()});
    must(pairs.has_value(), "pairs");
    auto& engine = (*conn)->engine_connection();
    must(engine.create_rows_view("pairs", pairs->schema(), {*pairs}).has_value(), "view");
    auto stream = (*conn)->query_arrow(
        "SELECT p.t, vector_mean(e.vector) FROM pairs p JOIN tavro.emb e ON e._row_id = p.k "
        "GROUP BY p.t");
    must(stream.has_value(), stream ? "" : stream.error().display());
    ArrowArrayStream raw = stream->release();
    auto contents = arrow::import_stream(&raw);
    must(contents.has_value(), "collect");
    engine.drop_rows_view("pairs");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["anchor_s"] = seconds;
  if (materialize_seconds > 0)
    state.counters["ratio_ours_vs_anchor"] = materialize_seconds / seconds;
  if (materialize_seconds > 0 && write_seconds > 0)
    state.counters["ratio_without_write"] = (materialize_seconds - write_seconds) / seconds;
}

BENCHMARK(BM_MaterializeAnnContext)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWriteOfTheRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchesAndOneGroupBy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
