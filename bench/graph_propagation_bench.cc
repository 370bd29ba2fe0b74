// Propagation through the local session's verb (adjacency and states as
// working tables, every hop a query folded here) against numpy doing the
// same three hops with np.add.at, in the same run: 100 000 nodes of 128
// dimensions, 1 000 000 random edges, uniform weights, teleport 0.1, the
// final block read out. The goal is a ratio of at most 1.
//
// Setting up (the embedding table and its index, the edge source) is not
// timed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "ai/session/local_session.h"
#include "bench/local_ai.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/source_repo.h"
#include "db/store/manifest/materialization_env.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNodes = 100'000;
constexpr std::size_t kDims = 128;
constexpr std::size_t kEdges = 1'000'000;

using bench::must;

struct Setup {
  fs::path dir;
  std::optional<catalog::Catalog> catalog;
  std::shared_ptr<ai::InferenceSession> ai;
};

Setup& setup() {
  static Setup* s = [] {
    auto* out = new Setup;
    out->dir = fs::temp_directory_path() / fmt::format("tavro-propagation-bench-{}", getpid());
    fs::create_directories(out->dir / "data" / "edges");
    auto config = std::make_shared<config::TavroConfig>(config::TavroConfig::defaults({}));
    config->artifact_dir = out->dir / "art";
    config->catalog.value = config::CatalogConfig::Sqlite{(out->dir / "catalog.db").string()};
    config->sources.roots = {out->dir / "data"};
    out->ai = bench::open_local_ai(config, out->catalog);

    std::mt19937_64 rng(3);
    std::normal_distribution<float> normal;
    std::vector<store::EmbeddingPair> rows;
    std::ofstream raw(out->dir / "vectors.f32", std::ios::binary);
    for (std::size_t i = 0; i < kNodes; ++i) {
      std::vector<float> v(kDims);
      for (auto& x : v) x = normal(rng);
      raw.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(kDims * 4));
      rows.emplace_back(fmt::format("n{}", i), std::move(v));
    }
    raw.close();
    store::NewResultTable q;
    q.table_name = "emb";
    q.source_id = "src";
    q.key_column = "id";
    q.dimensions = kDims;
    using PD = store::ProducingDescriptor;
    must(out->ai->store()
             ->write_table(q, kDims, rows,
                           store::FinishInputs{
                               {store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
                               PD{PD::Embedding{"acme/enc",
                                                config::ModelTask::TextEmbedding,
                                                "src",
                                                {"body"},
                                                "id",
                                                kDims}},
                               store::materialization_env_host()})
             .has_value(),
         "embedding table");
    std::uniform_int_distribution<std::size_t> pick(0, kNodes - 1);
    std::ofstream csv(out->dir / "data" / "edges" / "edges.csv");
    std::ofstream ends(out->dir / "edges.i32", std::ios::binary);
    csv << "src,dst\n";
    for (std::size_t e = 0; e < kEdges; ++e) {
      const auto a = static_cast<std::int32_t>(pick(rng)), b = static_cast<std::int32_t>(pick(rng));
      csv << 'n' << a << ",n" << b << '\n';
      ends.write(reinterpret_cast<const char*>(&a), 4);
      ends.write(reinterpret_cast<const char*>(&b), 4);
    }
    csv.close();
    ends.close();
    catalog::SourceConnection connection;
    connection.url = (out->dir / "data" / "edges").string();
    connection.format = catalog::SourceFormat::Csv;
    must(catalog::SourceRepo(catalog::TenantCatalog(*out->catalog, db::TenantBinding::make()))
             .insert_source("edges", catalog::SourceType::File, connection)
             .has_value(),
         "edge source");
    return out;
  }();
  return *s;
}

double propagation_seconds = 0;

void BM_NumpyAddAt(benchmark::State& state) {
  Setup& s = setup();
  // The same hops: parallel edges and self-loops dropped, one self-loop per
  // node, every group the mean of its rows, teleported back by 0.1.
  const std::string script = fmt::format(R"PY(
import time, numpy as np
x0 = np.fromfile('{0}/vectors.f32', dtype=np.float32).reshape(-1, {1}).astype(np.float64)
e = np.fromfile('{0}/edges.i32', dtype=np.int32).reshape(-1, 2)
start = time.perf_counter()
e = e[e[:, 0] != e[:, 1]]
pairs = np.unique(e[:, 0].astype(np.int64) * {2} + e[:, 1])
g = np.concatenate([pairs // {2}, np.arange({2})])
n = np.concatenate([pairs % {2}, np.arange({2})])
deg = np.bincount(g, minlength={2}).astype(np.float64)
x = x0
for _ in range(3):
    acc = np.zeros_like(x)
    np.add.at(acc, g, x[n])
    x = 0.9 * acc / deg[:, None] + 0.1 * x0
y = x.astype(np.float32)
print(time.perf_counter() - start)
)PY",
                                         s.dir.string(), kDims, kNodes);
  const fs::path path = s.dir / "hops.py";
  std::ofstream(path) << script;
  double seconds = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(fmt::format("/usr/bin/python3 {}", path.string()).c_str(), "r");
    must(pipe != nullptr, "python");
    char buf[128] = {};
    must(std::fgets(buf, sizeof buf, pipe) != nullptr, "python output");
    must(::pclose(pipe) == 0, "python failed");
    seconds = std::strtod(buf, nullptr);
    state.SetIterationTime(seconds);
  }
  state.counters["numpy_s"] = seconds;
  if (propagation_seconds > 0)
    state.counters["ratio_ours_vs_numpy"] = propagation_seconds / seconds;
}

void BM_Propagation(benchmark::State& state) {
  Setup& s = setup();
  job::Propagate spec;
  spec.request.source_id = "src";
  spec.request.embedding_table = "emb";
  spec.request.edge_source = {job::RegisteredEdges{"edges", "src", "dst", {}, {}, {}}};
  spec.request.hops = 3;
  spec.request.hop_cap = 3;
  spec.request.alpha = 0.1;
  spec.request.weighting = job::EdgeWeighting::Uniform;
  spec.cache = job::CachePolicy::Bypass;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto built = ai::LocalSession(s.ai).propagate_embeddings(ai::RequestContext::no_tenant(), spec);
    must(built.has_value(), built ? "" : built.error().display());
    propagation_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(propagation_seconds);
  }
}

BENCHMARK(BM_Propagation)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumpyAddAt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro

BENCHMARK_MAIN();
