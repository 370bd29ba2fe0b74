// Evaluation against its anchors in the same run.
// - Scoring: 10 000 queries x 100 ranked ids with 20 judged items each
//   (metrics at k = 100 and the recall curve), against numpy doing the same
//   scoring vectorised in /usr/bin/python3, timed there and reported as a
//   manual time; the ratio is ours / numpy.
// - EvalEmbeddings over 1 000 golden queries of a table of 1 000 vectors
//   written by a small random text checkpoint, against the same 1 000
//   encode_query calls and searches of the table's index made directly on
//   the session.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "ai/session/local_session.h"
#include "ai/session/testing/eval_checkpoints.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/table_search.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"
#include "numerics/retrieval_metrics.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

constexpr int kQueries = 10000;
constexpr int kRanked = 100;
constexpr int kJudged = 20;
constexpr int kIds = 5000;
constexpr int kGoldenQueries = 1000;
constexpr int kTableRows = 1000;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "eval bench: {}\n", what);
    std::exit(1);
  }
}

struct Scoring {
  std::vector<std::vector<std::string>> ranked;
  std::vector<std::vector<numerics::RelevantItem>> judged;
  std::string numpy_input;  // one line per query: ranked ids, then id:grade pairs
};

const Scoring& scoring() {
  static Scoring s = [] {
    Scoring out;
    std::mt19937_64 gen(11);
    std::uniform_int_distribution<int> id(0, kIds - 1), grade(-1, 3);
    std::ostringstream text;
    for (int q = 0; q < kQueries; ++q) {
      std::vector<std::string> r;
      std::vector<numerics::RelevantItem> j;
      for (int i = 0; i < kRanked; ++i) {
        const int v = id(gen);
        r.push_back(fmt::format("{}", v));
        text << v << ' ';
      }
      text << '|';
      for (int i = 0; i < kJudged; ++i) {
        // Half of the judged ids are among the ranked ones.
        const std::string v =
            i % 2 ? r[static_cast<std::size_t>(id(gen) % kRanked)] : fmt::format("{}", id(gen));
        const int g = grade(gen);
        j.push_back({v, g});
        text << ' ' << v << ':' << g;
      }
      text << '\n';
      out.ranked.push_back(std::move(r));
      out.judged.push_back(std::move(j));
    }
    out.numpy_input = text.str();
    return out;
  }();
  return s;
}

void BM_ScoreQueries(benchmark::State& state) {
  const auto& s = scoring();
  const std::vector<std::uint64_t> cutoffs = {1, 3, 5, 10};
  for (auto _ : state) {
    std::vector<numerics::RetrievalMetrics> all;
    all.reserve(kQueries);
    for (int q = 0; q < kQueries; ++q) {
      all.push_back(numerics::query_retrieval_metrics(s.ranked[q], s.judged[q], kRanked));
      benchmark::DoNotOptimize(numerics::recall_curve(s.ranked[q], s.judged[q], cutoffs));
    }
    benchmark::DoNotOptimize(numerics::mean_retrieval_metrics(all));
  }
}

// The same scoring in numpy: relevance by broadcast comparison of the
// ranked ids with the judged ones, the last grade of a repeated judged id,
// the ideal gains sorted per row.
constexpr const char* kNumpy = R"(
import sys, time
import numpy as np
R, J = [], []
for line in open(sys.argv[1]):
    a, b = line.split('|')
    R.append([int(x) for x in a.split()])
    J.append([tuple(int(v) for v in p.split(':')) for p in b.split()])
R = np.array(R); ids = np.array([[i for i, _ in j] for j in J]); gr = np.array([[g for _, g in j] for j in J])
k = R.shape[1]; disc = 1.0 / np.log2(np.arange(k) + 2.0)
def score():
    eq = R[:, :, None] == ids[:, None, :]
    relj = gr > 0
    # A judged id is relevant when its last judgement is positive.
    same = ids[:, :, None] == ids[:, None, :]
    later = np.triu(np.ones((J_, J_), dtype=bool), 1)[None]
    last = ~(same & later).any(axis=2)
    rel_ids = relj & last
    distinct = rel_ids.sum(axis=1)
    hit = (eq & rel_ids[:, None, :]).any(axis=2)
    hits = hit.sum(axis=1)
    recall = np.where(distinct > 0, hits / np.maximum(distinct, 1), 0.0)
    precision = hits / k
    first = np.where(hit.any(axis=1), hit.argmax(axis=1) + 1, 0)
    rr = np.where(first > 0, 1.0 / np.maximum(first, 1), 0.0)
    gain = np.where(eq & last[:, None, :], gr[:, None, :], 0).sum(axis=2)
    dcg = (gain * disc).sum(axis=1)
    ideal = -np.sort(-gr, axis=1)[:, :k]
    idcg = (ideal * disc[:ideal.shape[1]]).sum(axis=1)
    ndcg = np.where(idcg > 0, dcg / np.where(idcg > 0, idcg, 1), 0.0)
    curve = [np.where(distinct > 0, hit[:, :c].sum(axis=1) / np.maximum(distinct, 1), 0.0) for c in (1, 3, 5, 10)]
    return recall.mean(), precision.mean(), rr.mean(), ndcg.mean(), curve
J_ = ids.shape[1]
t = []
for _ in range(5):
    s = time.perf_counter(); score(); t.append(time.perf_counter() - s)
print(min(t))
)";

double numpy_seconds() {
  static double seconds = [] {
    char data[] = "/tmp/tavro_eval_bench_data_XXXXXX";
    char script[] = "/tmp/tavro_eval_bench_py_XXXXXX";
    const int fd1 = ::mkstemp(data), fd2 = ::mkstemp(script);
    std::ofstream(data) << scoring().numpy_input;
    std::ofstream(script) << kNumpy;
    ::close(fd1);
    ::close(fd2);
    FILE* pipe = ::popen(fmt::format("/usr/bin/python3 {} {}", script, data).c_str(), "r");
    must(pipe != nullptr, "python");
    char buf[128] = {};
    must(std::fgets(buf, sizeof buf, pipe) != nullptr, "python output");
    must(::pclose(pipe) == 0, "the numpy anchor failed");
    ::unlink(data);
    ::unlink(script);
    return std::atof(buf);
  }();
  return seconds;
}

void BM_NumpyScoreQueries(benchmark::State& state) {
  const double seconds = numpy_seconds();
  for (auto _ : state) state.SetIterationTime(seconds);
}

// A session over a SQLite catalog with an embedding table of the docs and
// a golden set of one query per doc.
struct EvalWorld {
  fs::path dir;
  std::string model;
  std::shared_ptr<ai::InferenceSession> session;
  std::optional<catalog::Catalog> catalog;
  ai::RequestContext ctx;
  std::vector<std::string> texts;

  EvalWorld() {
    dir = fs::canonical(fs::temp_directory_path()) / fmt::format("tavro-eval-bench-{}", ::getpid());
    model = ai::testing::write_text_model(dir / "models" / "enc", 41).string();
    const auto config_path = dir / "tavro.toml";
    std::ofstream(config_path) << "artifact_dir = \"" << (dir / "art").string() << "\"\n"
                               << "[models]\nlocal_model_root = \"" << (dir / "models").string()
                               << "\"\n[gpu]\ndevice = -1\n[worker]\nenabled = false\n";
    auto loaded = config::TavroConfig::load(config_path);
    must(loaded.has_value(), "config");
    auto config = std::make_shared<const config::TavroConfig>(std::move(*loaded));
    auto c = catalog::open_catalog(*config);
    must(c.has_value(), "catalog");
    catalog.emplace(std::move(*c));
    must(catalog->migrate().has_value(), "migrate");
    auto keys = std::make_shared<audit::EnvAuditKeySource>(
        audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}}));
    auto db_session = db::Session::open(keys, config, db::TenantBinding::make());
    must(db_session.has_value(), "db session");
    auto s = ai::InferenceSession::open({config, *catalog, std::move(*db_session), nullptr});
    must(s.has_value(), "ai session");
    session = std::move(*s);
    ctx = ai::RequestContext::no_tenant();

    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(model));
    must(catalog
             ->transaction(false, catalog::CatalogIsolation::ReadCommitted,
                           [&](catalog::CatalogConn& conn) {
                             return conn.execute(
                                 "INSERT INTO models (model_id, name, model_type, task, backend, "
                                 "version, status, metadata, created_at, updated_at) VALUES "
                                 "('enc', $1, 'local', 'text_embedding', 'candle', 1, 'ready', "
                                 "'{}', '2024-01-02T03:04:05.000000Z', "
                                 "'2024-01-02T03:04:05.000000Z')",
                                 a);
                           })
             .has_value(),
         "model row");
    std::mt19937 words(3);
    const auto corpus = tokenizers::testing::synthetic_text(words, 4000);
    std::istringstream in(corpus);
    std::vector<std::string> vocabulary;
    for (std::string w; in >> w;)
      if (w.find('\'') == std::string::npos) vocabulary.push_back(w);
    std::vector<store::EmbeddingPair> rows;
    std::string golden;
    for (int i = 0; i < kTableRows; ++i) {
      std::string text;
      for (int w = 0; w < 6; ++w)
        text += (w ? " " : "") + vocabulary[(i * 7 + w * 13) % vocabulary.size()];
      auto v = session->encode_query(model, text);
      must(v.has_value(), "encode");
      rows.emplace_back(fmt::format("d{:04d}", i), std::move(*v));
      texts.push_back(text);
      if (i < kGoldenQueries)
        golden +=
            fmt::format("{}('q{:04d}', '{}', 'd{:04d}')", golden.empty() ? "" : ", ", i, text, i);
    }
    store::NewResultTable table;
    table.table_name = "emb";
    table.source_id = "docs";
    table.key_column = "id";
    table.model = model;
    store::FinishInputs finish{
        {store::InputAnchor{"docs", "v1", store::AnchorKind::SourceVersion}},
        store::ProducingDescriptor{store::ProducingDescriptor::Embedding{
            model, config::ModelTask::TextEmbedding, "docs", {"body"}, "id", 64}},
        store::materialization_env_host()};
    must(session->store()->write_table(table, 64, rows, std::move(finish)).has_value(), "table");
    auto made =
        session->execute_statement(ctx, "CREATE TABLE gold AS SELECT * FROM (VALUES " + golden +
                                            ") t(query_id, query_text, relevant_id)");
    must(made.has_value(), made ? "" : "golden table: " + made.error().display());
  }
  ~EvalWorld() {
    session->close();
    catalog->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

EvalWorld& world() {
  static EvalWorld w;
  return w;
}

void BM_EvalEmbeddings(benchmark::State& state) {
  auto& w = world();
  const ai::LocalSession local(w.session);
  eval::EmbeddingEvalRequest r;
  r.source_id = "docs";
  r.golden_source = "gold";
  r.embedding_table = "emb";
  r.k = 10;
  for (auto _ : state) {
    auto report = local.eval_embeddings(w.ctx, r);
    must(report.has_value(), report ? "" : report.error().display());
    benchmark::DoNotOptimize(report);
  }
}

void BM_DirectEncodeAndSearch(benchmark::State& state) {
  auto& w = world();
  auto row = catalog::ResultRepo(w.session->store()->catalog()).find_embedding_table("docs", "emb");
  must(row.has_value(), "table row");
  const auto& ann = w.session->store()->ann();
  for (auto _ : state) {
    for (int i = 0; i < kGoldenQueries; ++i) {
      auto v = w.session->encode_query(w.model, w.texts[static_cast<std::size_t>(i)]);
      must(v.has_value(), "encode");
      auto index = index::open_table_index(*w.session->store(), *row, row->current_version);
      must(index.has_value() && *index, "index");
      auto hits =
          (*index)->search(*v, 10, ann.oversample_with(std::nullopt, std::nullopt), nullptr);
      must(hits.has_value(), "search");
      benchmark::DoNotOptimize(hits);
    }
  }
}

BENCHMARK(BM_ScoreQueries)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NumpyScoreQueries)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_EvalEmbeddings)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DirectEncodeAndSearch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
