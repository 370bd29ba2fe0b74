// Embedding generation and refresh through the local session against their
// anchors, in one run, over a MiniLM-sized random BERT (6 layers, hidden
// 384) written here and a source of TAVRO_BENCH_EMBED_ROWS (default
// 100 000) short text rows:
// - generation rows/s against a plain libtorch composition of the same
//   model's forward over the same tokenised batches (goal: at least 0.8x);
// - a refresh after 1 % of the rows changed against the full generation
//   (goal: at most 5 % of its time).
// The ratios are printed at the end. Writing the model, the source and the
// anchor's tokenised batches is not timed.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "ai/inference/model_cache.h"
#include "ai/inference/model_runner.h"
#include "ai/session/local_session.h"
#include "base/quoting.h"
#include "bench/local_ai.h"
#include "bench/plain_bert.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/source_repo.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/engine/engine.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

using bench::must;

std::size_t rows_wanted() {
  const char* v = std::getenv("TAVRO_BENCH_EMBED_ROWS");
  return v ? static_cast<std::size_t>(std::stoull(v)) : 100'000;
}

struct Setup {
  fs::path dir;
  fs::path model;
  encoders::testing::BertShape shape;
  lora::TensorMap weights;
  std::vector<std::string> titles;
  std::optional<catalog::Catalog> catalog;
  std::shared_ptr<ai::InferenceSession> ai;
  // The anchor's input: the source's rows tokenised in the generation's
  // batches.
  std::vector<std::pair<at::Tensor, at::Tensor>> batches;
  std::string table;  // the generated table refreshes run on
  int round = 0;
};

// The source as one Parquet file; every row whose index is a multiple of
// 100 carries the round's suffix, so each round changes 1 % of the rows.
void write_source(const Setup& s, int round) {
  const fs::path file = s.dir / "data" / "docs" / "d.parquet";
  const fs::path csv = s.dir / "docs.csv";
  {
    std::ofstream out(csv);
    out << "id\ttitle\n";
    for (std::size_t i = 0; i < s.titles.size(); ++i)
      out << i << '\t' << s.titles[i] << (i % 100 == 0 && round ? fmt::format(" r{}", round) : "")
          << '\n';
  }
  auto engine = engine::Engine::open({});
  must(engine.has_value(), "engine");
  auto conn = (*engine)->connect();
  must(conn.has_value(), "connection");
  auto done = (*conn)->execute(
      fmt::format("COPY (SELECT * FROM read_csv({}, delim = '\t', header = true, quote = '', "
                  "columns = {{'id': 'BIGINT', 'title': 'VARCHAR'}})) TO {} (FORMAT parquet)",
                  quote_string_literal(csv.string()), quote_string_literal(file.string())));
  must(done.has_value(), done ? "" : done.error().display());
}

job::EmbeddingRequest request(const Setup& s) {
  job::EmbeddingRequest r;
  r.source_id = "docs";
  r.model_id = s.model.string();
  r.columns = {"title"};
  r.key_column = "id";
  r.cache = job::CachePolicy::Bypass;
  return r;
}

Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    out->dir = fs::temp_directory_path() / fmt::format("tavro-embedding-gen-bench-{}", getpid());
    out->model = out->dir / "models" / "minilm";
    fs::create_directories(out->dir / "data" / "docs");
    out->shape.hidden = 384;
    out->shape.heads = 6;
    out->shape.layers = 6;
    out->shape.intermediate = 1536;
    out->shape.positions = 512;
    std::mt19937 rng(3);
    const auto tok =
        tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 4000), 400);
    out->shape.vocab = tok["model"]["vocab"].size() + 1;
    out->weights = encoders::testing::write_bert_checkpoint(out->model, out->shape, "", 5).tensors;
    std::ofstream(out->model / "tokenizer.json") << tok.dump();
    const std::size_t rows = rows_wanted();
    for (std::size_t i = 0; i < rows; ++i)
      out->titles.push_back(tokenizers::testing::synthetic_text(rng, 8 + i % 8));
    write_source(*out, 0);

    auto config = std::make_shared<config::TavroConfig>(config::TavroConfig::defaults({}));
    config->artifact_dir = out->dir / "art";
    config->catalog.value = config::CatalogConfig::Sqlite{(out->dir / "catalog.db").string()};
    config->sources.roots = {out->dir / "data"};
    config->models.local_model_root = out->dir / "models";
    config->gpu.device = -1;
    out->ai = bench::open_local_ai(config, out->catalog);
    catalog::SourceConnection connection;
    connection.url = (out->dir / "data" / "docs").string();
    connection.format = catalog::SourceFormat::Parquet;
    catalog::SourceRepo repo(catalog::TenantCatalog(*out->catalog, db::TenantBinding::make()));
    must(repo.insert_source("docs", catalog::SourceType::File, connection).has_value(), "source");

    // The anchor's batches: the rows in key order, as the generation reads
    // them, tokenised by the same model in the same batch size.
    auto handle = out->ai->model_cache()->get_or_load(
        model::ModelSource::parse(out->model.string()), model::ModelTask::TextEmbedding);
    must(handle.has_value(), handle ? "" : handle.error().display());
    std::vector<std::size_t> order(rows);
    for (std::size_t i = 0; i < rows; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return std::to_string(a) < std::to_string(b); });
    const std::size_t batch = config->inference.batch_size;
    for (std::size_t begin = 0; begin < rows; begin += batch) {
      std::vector<std::optional<std::string>> texts;
      for (std::size_t k = begin; k < std::min(rows, begin + batch); ++k)
        texts.emplace_back(out->titles[order[k]]);
      auto column = arrow::make_string_array(arrow::utf8(), texts);
      auto prepared = inference::prepare_for_runner(handle->runner(), {*column},
                                                    model::ModelTask::TextEmbedding);
      must(prepared.has_value(), "prepare");
      const auto& tokens = std::get<inference::PreparedInput::Tokens>(
          std::get<inference::PreparedInput>(prepared->value).payload);
      out->batches.emplace_back(tokens.ids.clone(), tokens.mask.clone());
    }
    return out;
  }();
  return *s;
}

double g_plain_s = 0, g_generate_s = 0, g_refresh_s = 0;

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlainLibtorchForward(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    g_plain_s = seconds_of([&] {
      for (const auto& [ids, mask] : s.batches)
        benchmark::DoNotOptimize(bench::plain_bert(s.weights, s.shape, ids, mask).data_ptr());
    });
  }
  state.counters["rows_per_s"] = static_cast<double>(s.titles.size()) / g_plain_s;
}
BENCHMARK(BM_PlainLibtorchForward)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_GenerateEmbeddings(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    std::optional<Result<compute::ReadBackTable>> table;
    g_generate_s = seconds_of([&] {
      table =
          ai::LocalSession(s.ai).generate_embeddings(ai::RequestContext::no_tenant(), request(s));
    });
    must(table->has_value(), table->has_value() ? "" : (*table).error().display());
    s.table = (**table).row.table_name;
  }
  state.counters["rows_per_s"] = static_cast<double>(s.titles.size()) / g_generate_s;
}
BENCHMARK(BM_GenerateEmbeddings)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RefreshAfterOnePercentChanged(benchmark::State& state) {
  auto& s = setup();
  must(!s.table.empty(), "the generation benchmark runs first");
  for (auto _ : state) {
    state.PauseTiming();
    write_source(s, ++s.round);
    state.ResumeTiming();
    std::optional<Result<pipeline::RefreshReport>> report;
    g_refresh_s = seconds_of([&] {
      report = ai::LocalSession(s.ai).refresh_embeddings(ai::RequestContext::no_tenant(), s.table,
                                                         pipeline::DeletePolicy::Tombstone);
    });
    must(report->has_value(), report->has_value() ? "" : (*report).error().display());
    state.counters["embedded"] = static_cast<double>((**report).embedded);
  }
}
BENCHMARK(BM_RefreshAfterOnePercentChanged)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tavro

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using namespace tavro;
  if (g_plain_s > 0 && g_generate_s > 0)
    fmt::print("generation rows/s over the plain libtorch forward: {:.3f} (goal >= 0.8)\n",
               g_plain_s / g_generate_s);
  if (g_generate_s > 0 && g_refresh_s > 0)
    fmt::print("refresh after 1% changed over the full generation: {:.3f} (goal <= 0.05)\n",
               g_refresh_s / g_generate_s);
  return 0;
}
