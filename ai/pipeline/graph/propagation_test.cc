// Propagation and structure embeddings through the local session's verbs
// (inline jobs on a real catalog, store and engine), against a dense numpy
// implementation of the same hops run in Debian's Python.

#include "ai/pipeline/graph/propagation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/pipeline/graph/testing/graph_fixture.h"
#include "db/store/write/failpoint.h"
#include "numerics/testing/python_reference.h"

namespace tavro::pipeline::graph {
namespace {

using testing::GraphFixture;
using testing::kNone;
using testing::Rows;
using Vectors = std::map<std::string, std::vector<float>>;

// The same hops, dense: adjacency built from the edge list as the run
// builds it, then the fold of every weighting, teleport and readout.
constexpr const char* kReference = R"PY(
import json, sys, math
import numpy as np
inp = json.load(open(sys.argv[1]))
nodes = inp['nodes']
keys = sorted(nodes) if nodes else sorted({e[i] for e in inp['edges'] for i in (0, 1) if e[i] is not None})

def fnv(s):
    h = 0xcbf29ce484222325
    for b in s.encode():
        h = ((h ^ b) * 0x100000001b3) & (2**64 - 1)
    return h

def mix(z):
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & (2**64 - 1)
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & (2**64 - 1)
    return z ^ (z >> 31)

def seed_vector(key, degree, seed, dims, sparsity, beta):
    g = 0x9e3779b97f4a7c15
    s0 = mix(((fnv(key) ^ 0x5eed0f572c700001 ^ seed) + g) & (2**64 - 1))
    a = math.sqrt(sparsity) * math.pow(float(degree), beta)
    out = []
    for i in range(dims):
        u = (mix((s0 + (i + 1) * g) & (2**64 - 1)) >> 11) * 2.0**-53
        out.append(a if u < 1 / (2 * sparsity) else (-a if u < 1 / sparsity else 0.0))
    return out

def adjacency(direction, weighting):
    idx = {k: i for i, k in enumerate(keys)}
    pairs = {}
    for s, d, w in inp['edges']:
        if isinstance(w, str):
            w = float(w)
        if s is None or d is None or s == d:
            continue
        if weighting == 'EdgeSimilarity':
            w = 1.0 if w is None else (0.0 if (w != w or w < 0) else w)
        else:
            w = 1.0
        orient = {'Out': [(s, d)], 'In': [(d, s)], 'Undirected': [(s, d), (d, s)]}[direction]
        for g, n in orient:
            if g in idx and n in idx:
                pairs[(g, n)] = max(pairs.get((g, n), -1.0), w)
    for k in keys:
        pairs[(k, k)] = 1.0
    W = np.zeros((len(keys), len(keys)))
    A = np.zeros((len(keys), len(keys)))
    for (g, n), w in pairs.items():
        W[idx[g], idx[n]] = w
        A[idx[g], idx[n]] = 1.0
    return W, A

def unit(b):
    n = np.sqrt((b * b).sum(1))[:, None]
    return np.where(n == 0, b, b / np.where(n == 0, 1, n))

out = {}
for name, c in inp['cases'].items():
    W, A = adjacency(c['direction'], c['weighting'])
    deg = A.sum(1)
    if nodes:
        x0 = np.array([nodes[k] for k in keys], dtype=np.float32).astype(np.float64)
    else:
        s = c['seed']
        x0 = np.array([seed_vector(k, int(deg[i]), s['seed'], s['dimensions'], s['sparsity'], s['beta'])
                       for i, k in enumerate(keys)])
    blocks = [x0]
    x = x0
    for _ in range(c['hops']):
        if c['weighting'] == 'Uniform':
            nxt = (A @ x) / deg[:, None]
        elif c['weighting'] == 'DegreeNormalized':
            r = np.sqrt(deg)[:, None]
            nxt = (A @ (x / r)) / r
        else:
            nxt = (W @ x) / W.sum(1)[:, None]
        if c['alpha'] != 0:
            nxt = (1 - c['alpha']) * nxt + c['alpha'] * x0
        blocks.append(nxt)
        x = nxt
    if c['output'] == 'Final':
        y = blocks[-1]
    elif c['output'] == 'JumpingKnowledge':
        y = np.concatenate([unit(b) for b in blocks], axis=1)
    else:
        y = sum(w * unit(b) for w, b in zip(c['weights'], blocks) if w != 0)
    out[name] = {k: [float(v) for v in y[i].astype(np.float32)] for i, k in enumerate(keys)}
print(json.dumps(out))
)PY";

const char* direction_name(job::EdgeDirection d) {
  return d == job::EdgeDirection::Out ? "Out" : d == job::EdgeDirection::In ? "In" : "Undirected";
}
const char* weighting_name(job::EdgeWeighting w) {
  return w == job::EdgeWeighting::Uniform            ? "Uniform"
         : w == job::EdgeWeighting::DegreeNormalized ? "DegreeNormalized"
                                                     : "EdgeSimilarity";
}

struct Edge3 {
  std::optional<std::string> src, dst;
  std::optional<double> weight;
};

// JSON has no NaN: it travels as a text the reference reads back.
nlohmann::json weight_json(const std::optional<double>& w) {
  if (!w) return nlohmann::json();
  if (std::isnan(*w)) return "nan";
  return *w;
}

nlohmann::json edges_json(const std::vector<Edge3>& edges) {
  nlohmann::json out = nlohmann::json::array();
  for (const Edge3& e : edges)
    out.push_back({e.src ? nlohmann::json(*e.src) : nlohmann::json(),
                   e.dst ? nlohmann::json(*e.dst) : nlohmann::json(), weight_json(e.weight)});
  return out;
}

class PropagationTest : public GraphFixture {
 protected:
  // A registered source of edges (src, dst, weight) as one Parquet file.
  void register_edges(const std::string& id, const std::vector<Edge3>& edges,
                      bool with_weight = true) {
    std::string values;
    for (const Edge3& e : edges) {
      const auto text = [](const std::optional<std::string>& s) {
        return s ? fmt::format("'{}'", *s) : std::string("NULL");
      };
      const std::string w = !e.weight               ? "NULL"
                            : std::isnan(*e.weight) ? "'NaN'"
                            : std::isinf(*e.weight) ? (*e.weight > 0 ? "'inf'" : "'-inf'")
                                                    : fmt::format("{}", *e.weight);
      values += fmt::format("{}({}, {}, CAST({} AS DOUBLE))", values.empty() ? "" : ", ",
                            text(e.src), text(e.dst), w);
    }
    const std::string columns = with_weight ? "src, dst, weight" : "src, dst";
    ASSERT_OK(compute::testing::write_parquet(
        data_dir_ / id / "edges.parquet",
        fmt::format("SELECT {} FROM (VALUES {}) AS t(src, dst, weight)", columns, values)));
    ASSERT_OK(compute::testing::add_file_source(*catalog_, data_dir_, id, std::nullopt));
  }

  Vectors vectors(const std::string& table) {
    const arrow::RecordBatch b =
        scan(fmt::format("SELECT _row_id, vector FROM tavro.\"{}\" ORDER BY _row_id", table));
    Vectors out;
    if (b.num_columns() < 2) return out;
    const arrow::Array items = b.column(1).child(0);
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
      auto [from, to] = b.column(1).list_range(i);
      out[std::string(b.column(0).bytes(i))] =
          std::vector<float>(items.values<float>() + from, items.values<float>() + to);
    }
    return out;
  }

  // Objects of working tables still in the result root.
  std::size_t working_objects() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() &&
          entry.path().filename().string().find("working") != std::string::npos)
        ++n;
    return n;
  }
  std::int64_t building_working() const {
    return count(
        "SELECT COUNT(*) FROM result_tables WHERE kind = 'working' AND status = 'building'");
  }
  std::int64_t ready_outputs() const {
    return count(
        "SELECT COUNT(*) FROM result_tables WHERE kind = 'model' AND status = 'ready' AND "
        "(table_name LIKE 'propagation%' OR table_name LIKE 'structure%')");
  }
};

job::Propagate propagate_spec(job::EdgeSourceRef edges) {
  job::Propagate spec;
  spec.request.source_id = "src";
  spec.request.embedding_table = "emb";
  spec.request.edge_source = std::move(edges);
  spec.request.hops = 2;
  spec.request.hop_cap = 3;
  spec.request.alpha = 0.1;
  spec.request.weighting = job::EdgeWeighting::DegreeNormalized;
  spec.cache = job::CachePolicy::Bypass;
  return spec;
}

job::EdgeSourceRef registered(const std::string& id, bool weight = true) {
  job::RegisteredEdges r;
  r.source_id = id;
  r.src_column = "src";
  r.dst_column = "dst";
  if (weight) r.weight_column = "weight";
  return {r};
}

const Rows kNodes = {{"a", {1, 0, 0}}, {"b", {0, 1, 0}},     {"c", {0, 0, 1}},
                     {"d", {1, 1, 0}}, {"e", {0.5f, -1, 2}}, {"f", {-1, 0.25f, 0}},
                     {"g", {0, 0, 0}}, {"h", {3, 1, -1}}};
// A parallel pair (max weight wins), a source self-loop, an endpoint that
// is not a node, missing endpoints and weights, NaN and negative weights,
// and a node (h) with no edge at all.
const std::vector<Edge3> kEdges = {
    {"a", "b", 0.5},  {"a", "b", 0.9},          {"b", "c", 0.3},          {"c", "a", 1.5},
    {"d", "a", 0.2},  {"d", "d", 5.0},          {"e", "zz", 1.0},         {"e", "f", std::nullopt},
    {"f", "g", -0.5}, {"g", "e", std::nan("")}, {std::nullopt, "a", 1.0}, {"b", std::nullopt, 1.0},
    {"f", "a", 0.7},  {"c", "d", 0.1}};

TEST_P(PropagationTest, MatchesTheDenseReferenceOverEveryWeightingReadoutAndDirection) {
  write_embeddings("emb", kNodes);
  register_edges("edges", kEdges);
  nlohmann::json input;
  for (const auto& [k, v] : kNodes) input["nodes"][k] = v;
  input["edges"] = edges_json(kEdges);
  std::map<std::string, std::string> tables;
  for (auto weighting : {job::EdgeWeighting::Uniform, job::EdgeWeighting::DegreeNormalized,
                         job::EdgeWeighting::EdgeSimilarity})
    for (auto direction :
         {job::EdgeDirection::Out, job::EdgeDirection::In, job::EdgeDirection::Undirected})
      for (int output = 0; output < 3; ++output)
        for (double alpha : {0.0, 0.1, 1.0})
          for (std::uint64_t hops : {1u, 3u}) {
            job::Propagate spec = propagate_spec(registered("edges"));
            spec.request.weighting = weighting;
            spec.request.direction = direction;
            spec.request.alpha = alpha;
            spec.request.hops = hops;
            std::vector<double> weights =
                hops == 1 ? std::vector<double>{0.5, 1.0} : std::vector<double>{0.5, 0, -1, 1};
            spec.request.output = {static_cast<job::PropagationOutput::Kind>(output),
                                   output == 2 ? weights : std::vector<double>{}};
            const std::string name = fmt::format("{}/{}/{}/{}/{}", weighting_name(weighting),
                                                 direction_name(direction), output, alpha, hops);
            auto built = local().propagate_embeddings(kNone, spec);
            ASSERT_OK(built) << name;
            tables[name] = built->row.table_name;
            input["cases"][name] = {{"weighting", weighting_name(weighting)},
                                    {"direction", direction_name(direction)},
                                    {"alpha", alpha},
                                    {"hops", hops},
                                    {"weights", weights},
                                    {"output", output == 0   ? "Final"
                                               : output == 1 ? "JumpingKnowledge"
                                                             : "WeightedSum"}};
          }
  EXPECT_EQ(building_working(), 0) << "a working table outlived its run";
  EXPECT_EQ(working_objects(), 0u);
  const auto expected =
      nlohmann::json::parse(numerics::testing::run_python(kReference, input.dump()));
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    const Vectors got = vectors(table);
    ASSERT_EQ(got.size(), expected[name].size());
    for (const auto& [key, want] : expected[name].items()) {
      ASSERT_TRUE(got.contains(key)) << key;
      const auto& v = got.at(key);
      ASSERT_EQ(v.size(), want.size()) << key;
      for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], want[i].get<double>(), 1e-6) << key << "[" << i << "]";
    }
  }
}

TEST_P(PropagationTest, StructureEmbeddingsMatchTheReferenceSeedsAndHops) {
  register_edges("edges", kEdges);
  nlohmann::json input;
  input["nodes"] = nlohmann::json::object();
  input["edges"] = edges_json(kEdges);
  std::map<std::string, std::string> tables;
  const std::vector<std::pair<std::string, std::vector<double>>> readouts = {
      {"seed block only", {1.0}}, {"defaults", {0, 0, 1, 1, 1}}, {"two hops", {0.5, -1, 2}}};
  for (const auto& [label, weights] : readouts)
    for (double beta : {0.0, 1.5}) {
      job::GraphStructure spec;
      spec.request.source_id = "edges";
      spec.request.edge_source = registered("edges");
      spec.request.direction = job::EdgeDirection::Undirected;
      spec.request.weighting = job::EdgeWeighting::DegreeNormalized;
      spec.request.dimensions = 16;
      spec.request.weights = weights;
      spec.request.beta = beta;
      spec.request.sparsity = 3;
      spec.request.seed = 42;
      spec.request.hop_cap = 8;
      spec.cache = job::CachePolicy::Bypass;
      const std::string name = fmt::format("{}/{}", label, beta);
      auto built = local().generate_structure_embeddings(kNone, spec);
      ASSERT_OK(built) << name;
      EXPECT_EQ(built->row.dimensions, 16);
      tables[name] = built->row.table_name;
      input["cases"][name] = {
          {"weighting", "DegreeNormalized"},
          {"direction", "Undirected"},
          {"alpha", 0.0},
          {"hops", weights.size() - 1},
          {"weights", weights},
          {"output", "WeightedSum"},
          {"seed", {{"seed", 42}, {"dimensions", 16}, {"sparsity", 3.0}, {"beta", beta}}}};
    }
  const auto expected =
      nlohmann::json::parse(numerics::testing::run_python(kReference, input.dump()));
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    const Vectors got = vectors(table);
    ASSERT_EQ(got.size(), expected[name].size());
    for (const auto& [key, want] : expected[name].items())
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got.at(key)[i], want[i].get<double>(), 1e-6) << key << "[" << i << "]";
  }
}

TEST_P(PropagationTest, OverANeighbourGraphAndWithCacheUse) {
  write_embeddings("emb", testing::clustered_rows(300, 8));
  job::NeighborGraph graph;
  graph.source_id = "src";
  graph.embedding_table = "emb";
  graph.params.k = 5;
  auto edges = local().build_neighbor_graph(kNone, graph);
  ASSERT_OK(edges);
  job::Propagate spec = propagate_spec({job::NeighborGraphEdges{edges->row.table_name}});
  spec.request.weighting = job::EdgeWeighting::EdgeSimilarity;
  spec.cache = job::CachePolicy::Use;
  auto first = local().propagate_embeddings(kNone, spec);
  ASSERT_OK(first);
  EXPECT_FALSE(first->cache_outcome.reused);
  EXPECT_EQ(first->row.row_count, 300);
  EXPECT_EQ(first->row.derived_from, "emb");
  auto again = local().propagate_embeddings(kNone, spec);
  ASSERT_OK(again);
  EXPECT_TRUE(again->cache_outcome.reused);
  EXPECT_EQ(again->row.table_name, first->row.table_name);
  spec.cache = job::CachePolicy::Bypass;
  auto fresh = local().propagate_embeddings(kNone, spec);
  ASSERT_OK(fresh);
  EXPECT_NE(fresh->row.table_name, first->row.table_name);
  EXPECT_EQ(vectors(fresh->row.table_name), vectors(first->row.table_name));
}

// Each refusal comes before anything is written; the texts are the
// caller's to read.
TEST_P(PropagationTest, RefusalsAsATable) {
  write_embeddings("emb", kNodes);
  register_edges("edges", kEdges);
  register_edges("strangers", {{"x", "y", 1.0}});
  register_edges("unweighted", {{"a", "b", 1.0}}, false);
  struct Case {
    std::string name;
    std::function<Result<compute::ReadBackTable>()> call;
    std::string text;
  };
  const auto propagate = [&](std::function<void(job::Propagate&)> set) {
    return [&, set] {
      job::Propagate spec = propagate_spec(registered("edges"));
      set(spec);
      return local().propagate_embeddings(kNone, spec);
    };
  };
  const auto structure = [&](std::function<void(job::StructureRequest&)> set) {
    return [&, set] {
      job::GraphStructure spec;
      spec.request.source_id = "edges";
      spec.request.edge_source = registered("edges");
      spec.request.dimensions = 8;
      spec.request.weights = {0, 1};
      spec.request.sparsity = 3;
      spec.request.hop_cap = 8;
      set(spec.request);
      return local().generate_structure_embeddings(kNone, spec);
    };
  };
  using K = job::PropagationOutput::Kind;
  const std::vector<Case> cases = {
      {"alpha above 1", propagate([](auto& s) { s.request.alpha = 1.5; }),
       "Configuration error: a propagation's teleport probability must lie in [0, 1], got 1.5"},
      {"alpha NaN", propagate([](auto& s) { s.request.alpha = std::nan(""); }),
       "Configuration error: request.alpha must be finite, got NaN"},
      {"weighted sum count", propagate([](auto& s) {
         s.request.output = {K::WeightedSum, {1, 2}};
       }),
       "Configuration error: a weighted-sum readout over 2 hops reads blocks 0..=2 and needs 3 "
       "weights, got 2"},
      {"weighted sum inf", propagate([](auto& s) {
         s.request.output = {K::WeightedSum, {1, INFINITY, 0}};
       }),
       "Configuration error: request.output.WeightedSum.weights[1] must be finite, got inf"},
      {"weighted sum zeros", propagate([](auto& s) {
         s.request.output = {K::WeightedSum, {0, -0.0, 0}};
       }),
       "Configuration error: a weighted-sum readout whose weights are all zero reads no block"},
      {"missing weight column",
       propagate([](auto& s) { s.request.edge_source = registered("unweighted"); }),
       "Schema error: table \"unweighted\" column \"weight\": expected a column of the source, got "
       "missing"},
      {"no shared key", propagate([](auto& s) { s.request.edge_source = registered("strangers"); }),
       "src: the graph has no node to embed — the edge relation and the node set it is read "
       "against share no key"},
      {"no weights", structure([](auto& r) { r.weights.clear(); }),
       "Configuration error: a structure encoding needs at least one readout weight (the seed "
       "block's)"},
      {"hop cap", structure([](auto& r) {
         r.weights = {1, 1, 1}, r.hop_cap = 1;
       }),
       "Configuration error: a structure encoding of 2 hops (3 weights) exceeds its hop cap of 1"},
      {"no dimension", structure([](auto& r) { r.dimensions = 0; }),
       "Configuration error: a structural seed needs at least one dimension"},
      {"sparsity", structure([](auto& r) { r.sparsity = 0.5; }),
       "Configuration error: a structural seed's sparsity must be a finite number >= 1, got 0.5"},
      {"beta", structure([](auto& r) { r.beta = INFINITY; }),
       "Configuration error: request.beta must be finite, got inf"},
      {"key column", structure([](auto& r) { r.key_column = "id"; }),
       "Schema error: table \"edges\" column \"id\": expected a column of the source, got missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_EQ(ready_outputs(), 0);
  EXPECT_EQ(building_working(), 0);
}

// An infinite weight or a degree power beyond f32 would put a non-finite
// value into a published table; both are refused and leave none.
TEST_P(PropagationTest, NonFiniteValuesNeverReachAReadyTable) {
  write_embeddings("emb", kNodes);
  register_edges("infinite", {{"a", "b", 1.0}, {"b", "c", INFINITY}});
  job::Propagate spec = propagate_spec(registered("infinite"));
  spec.request.weighting = job::EdgeWeighting::EdgeSimilarity;
  auto r = local().propagate_embeddings(kNone, spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Configuration error: graph propagation: edge b -> c has an infinite weight; edge "
            "weights must be finite");

  std::vector<Edge3> star;
  for (int i = 0; i < 6; ++i) star.push_back({"hub", fmt::format("leaf{}", i), 1.0});
  register_edges("star", star);
  job::GraphStructure s;
  s.request.source_id = "star";
  s.request.edge_source = registered("star");
  s.request.direction = job::EdgeDirection::Undirected;
  s.request.dimensions = 4;
  s.request.weights = {1};
  s.request.sparsity = 1;
  s.request.beta = 400;
  s.request.hop_cap = 8;
  auto hub = local().generate_structure_embeddings(kNone, s);
  ASSERT_FALSE(hub);
  EXPECT_NE(hub.error().display().find("star.vector"), std::string::npos) << hub.error().display();
  EXPECT_EQ(ready_outputs(), 0);
  EXPECT_EQ(building_working(), 0);
}

// A job cancelled while its hops run, and a run that fails after two
// stages were written, both leave no working table building.
TEST_P(PropagationTest, WorkingTablesDoNotOutliveAFailedOrCancelledRun) {
  write_embeddings("emb", kNodes);
  register_edges("edges", kEdges);
  std::atomic<int> begun{0};
  store::arm_failpoint_call(store::failpoints::kAfterBegin, [&] {
    // The second working table is the stage of hop 1: cancel before hop 2.
    if (++begun == 2) run("UPDATE jobs SET cancel_requested = TRUE");
  });
  job::Propagate spec = propagate_spec(registered("edges"));
  spec.request.hops = 3;
  auto cancelled = local().propagate_embeddings(kNone, spec);
  store::disarm_failpoints();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), TavroError::Kind::JobCancelled)
      << cancelled.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE kind = 'working'"), 2);
  EXPECT_EQ(building_working(), 0);
  EXPECT_EQ(working_objects(), 0u);

  // Three hops of huge seeds under degree normalisation grow past f32 at
  // the hub: the readout refuses after both stages exist.
  Rows huge;
  for (int i = 0; i < 8; ++i)
    huge.emplace_back(fmt::format("n{}", i), std::vector<float>{3e38f, 3e38f});
  write_embeddings("huge", huge);
  std::vector<Edge3> star;
  for (int i = 1; i < 8; ++i) star.push_back({"n0", fmt::format("n{}", i), 1.0});
  register_edges("hubs", star);
  job::Propagate big = propagate_spec(registered("hubs"));
  big.request.embedding_table = "huge";
  big.request.direction = job::EdgeDirection::Undirected;
  big.request.alpha = 0;
  big.request.hops = 3;
  auto failed = local().propagate_embeddings(kNone, big);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("is inf"), std::string::npos) << failed.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE kind = 'working'"), 5);
  EXPECT_EQ(building_working(), 0);
  EXPECT_EQ(working_objects(), 0u);
  EXPECT_EQ(ready_outputs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PropagationTest, ::testing::Values(testing::Backend::Sqlite));

// The seed generator against a Python port of the same arithmetic.
TEST(StructuralSeeds, EqualAPythonPortBitForBit) {
  std::string input;
  std::vector<std::vector<double>> ours;
  for (const auto& [key, degree, seed, sparsity, beta] :
       std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, double, double>>{
           {"a", 1, 0, 3, 0}, {"node-17", 4, 42, 1, 1}, {"ü", 9, 7, 2.5, -2}, {"", 2, 1, 3, 0.5}}) {
    auto spec = validate_structural_seed(seed, 32, sparsity, beta);
    ASSERT_OK(spec);
    std::vector<double> v;
    structural_seed_vector(*spec, key, degree, v);
    ours.push_back(v);
    input +=
        fmt::format("{}\t{}\t{}\t{}\t{}\n", nlohmann::json(key).dump(), degree, seed,
                    numerics::testing::hex_double(sparsity), numerics::testing::hex_double(beta));
  }
  const std::string script = R"PY(
import sys, json, math
M = 2**64 - 1
def mix(z):
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M
    return z ^ (z >> 31)
for line in open(sys.argv[1]):
    key, degree, seed, sparsity, beta = line.rstrip('\n').split('\t')
    key = json.loads(key); sparsity = float.fromhex(sparsity); beta = float.fromhex(beta)
    h = 0xcbf29ce484222325
    for b in key.encode():
        h = ((h ^ b) * 0x100000001b3) & M
    g = 0x9e3779b97f4a7c15
    s0 = mix(((h ^ 0x5eed0f572c700001 ^ int(seed)) + g) & M)
    a = math.sqrt(sparsity) * math.pow(float(int(degree)), beta)
    out = []
    for i in range(32):
        u = (mix((s0 + (i + 1) * g) & M) >> 11) * 2.0**-53
        out.append(a if u < 1 / (2 * sparsity) else (-a if u < 1 / sparsity else 0.0))
    print(' '.join(v.hex() for v in out))
)PY";
  std::istringstream lines(numerics::testing::run_python(script, input));
  std::string line;
  for (const auto& v : ours) {
    ASSERT_TRUE(std::getline(lines, line));
    const std::vector<double> theirs = numerics::testing::parse_hex_list(line);
    ASSERT_EQ(theirs.size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v[i]), std::bit_cast<std::uint64_t>(theirs[i])) << i;
  }
}

TEST(StructuralSeeds, SparsityAndScale) {
  auto dense = validate_structural_seed(0, 1000, 1, 1);
  ASSERT_OK(dense);
  std::vector<double> v;
  structural_seed_vector(*dense, "k", 4, v);
  for (double x : v) EXPECT_TRUE(x == 4.0 || x == -4.0) << x;  // sqrt(1) * 4^1, never 0
  auto sparse = validate_structural_seed(0, 6000, 3, 0);
  ASSERT_OK(sparse);
  v.clear();
  structural_seed_vector(*sparse, "k", 10, v);
  const auto zeros = std::count(v.begin(), v.end(), 0.0);
  EXPECT_NEAR(static_cast<double>(zeros) / 6000.0, 2.0 / 3.0, 0.03);
}

TEST(Readout, BlockWeightsAndWidths) {
  auto jk = block_weights({job::PropagationOutput::Kind::JumpingKnowledge, {}}, 2);
  ASSERT_OK(jk);
  EXPECT_EQ(jk->output_dimensions(64), 192u);
  EXPECT_EQ(jk->row_width_bytes(64), 2560u);
  auto fin = block_weights({job::PropagationOutput::Kind::Final, {}}, 2);
  ASSERT_OK(fin);
  EXPECT_EQ(fin->weights, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, 1.0}));
  EXPECT_EQ(fin->row_width_bytes(64), 1536u);
  auto ws = block_weights({job::PropagationOutput::Kind::WeightedSum, {0.5, 0, 0.5}}, 2);
  ASSERT_OK(ws);
  EXPECT_EQ(ws->weights, (std::vector<std::optional<double>>{0.5, std::nullopt, 0.5}));
  EXPECT_OK(block_weights({job::PropagationOutput::Kind::WeightedSum, {-1, 2, 0}}, 2));
  job::PropagateRequest r;
  for (auto [hops, cap, want] :
       std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
           {0, 3, 1}, {2, 1, 1}, {10, 3, 3}, {5, 0, 1}}) {
    r.hops = hops;
    r.hop_cap = cap;
    EXPECT_EQ(effective_hops(r), want) << hops << " " << cap;
  }
  EXPECT_EQ(propagation_batch_rows(*jk, 1u << 20), 16u);
  // What a stored spec cannot carry is still refused by the checks.
  EXPECT_EQ(
      validate_teleport_probability(std::nan("")).error().display(),
      "Configuration error: a propagation's teleport probability must lie in [0, 1], got NaN");
  EXPECT_OK(validate_teleport_probability(0.0));
  EXPECT_OK(validate_teleport_probability(1.0));
  EXPECT_EQ(block_weights({job::PropagationOutput::Kind::WeightedSum, {1, INFINITY, 0}}, 2)
                .error()
                .display(),
            "Configuration error: a weighted-sum readout weight must be finite, got inf");
  EXPECT_EQ(validate_structural_seed(0, 4, 3, -INFINITY).error().display(),
            "Configuration error: a structural seed's degree exponent must be finite, got -inf");
  EXPECT_EQ(
      validate_structural_seed(0, 4, std::nan(""), 0).error().display(),
      "Configuration error: a structural seed's sparsity must be a finite number >= 1, got NaN");
  EXPECT_OK(validate_structural_seed(0, 4, 3, -2));
}

}  // namespace
}  // namespace tavro::pipeline::graph
