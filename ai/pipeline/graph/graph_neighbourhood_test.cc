// The graph neighbourhood: the walk's cases over adjacencies built here,
// its sampling against a Python port of the same arithmetic, and edges
// loaded from a registered source and from a neighbour graph table.

#include "ai/pipeline/graph/graph_neighbourhood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/pipeline/graph/testing/graph_fixture.h"
#include "numerics/testing/python_reference.h"

namespace tavro::pipeline::graph {
namespace {

using Keys = std::vector<std::string>;

EdgeRow edge(std::string s, std::string d, std::optional<double> w = std::nullopt,
             std::optional<std::string> t = std::nullopt) {
  return EdgeRow{w, std::move(s), std::move(d), std::move(t)};
}

EdgeGather gather(job::EdgeDirection direction, std::uint64_t hops = 3) {
  EdgeGather g;
  g.direction = direction;
  g.hops = hops;
  return g;
}

Neighbourhood walk(const std::vector<EdgeRow>& rows, const EdgeGather& g, const std::string& from) {
  return walk_neighbourhood(build_adjacency(rows, g), from, effective_hops(g), g.fanout, false,
                            anchor_seed(from));
}

TEST(GraphNeighbourhood, TheWalkCases) {
  using D = job::EdgeDirection;
  const std::vector<EdgeRow> triangle = {edge("a", "b"), edge("b", "c"), edge("c", "a")};
  const std::vector<EdgeRow> star = {edge("h", "1"), edge("h", "2"), edge("h", "3"), edge("h", "4"),
                                     edge("h", "5")};
  struct Case {
    std::string name;
    std::vector<EdgeRow> rows;
    EdgeGather gather;
    std::string anchor;
    Neighbourhood expected;
  };
  EdgeGather fan_all = gather(D::Out, 1);
  fan_all.fanout = 5;
  EdgeGather no_types = gather(D::Out);
  no_types.edge_types = std::vector<std::string>{};
  EdgeGather typed = gather(D::Out);
  typed.edge_types = std::vector<std::string>{"cites"};
  EdgeGather heavy = gather(D::Out);
  heavy.min_weight = 0.5;
  EdgeGather capped = gather(D::Out, 7);
  EdgeGather zero = gather(D::Out, 0);
  const std::vector<Case> cases = {
      {"a triangle never returns its anchor", triangle, gather(D::Out), "a", {{"b", "c"}, false}},
      {"an anchor without outgoing edges", triangle, gather(D::Out), "zz", {{}, false}},
      {"undirected reaches back", {edge("a", "b")}, gather(D::Undirected), "b", {{"a"}, false}},
      {"in follows edges backwards", triangle, gather(D::In, 1), "a", {{"c"}, false}},
      {"hops 0 walks one hop", triangle, zero, "a", {{"b"}, false}},
      {"hops 7 walks the cap of 3",
       {edge("0", "1"), edge("1", "2"), edge("2", "3"), edge("3", "4")},
       capped,
       "0",
       {{"1", "2", "3"}, false}},
      {"a fanout of every neighbour keeps list order",
       star,
       fan_all,
       "h",
       {{"1", "2", "3", "4", "5"}, false}},
      {"an empty type list keeps no edge",
       {edge("a", "b", 1, "cites")},
       no_types,
       "a",
       {{}, false}},
      {"an untyped edge is dropped under a type list",
       {edge("a", "b"), edge("a", "c", {}, "cites"), edge("a", "d", {}, "likes")},
       typed,
       "a",
       {{"c"}, false}},
      {"min_weight drops NaN, missing and lighter weights and keeps an equal one",
       {edge("a", "b", std::nan("")), edge("a", "c"), edge("a", "d", 0.4), edge("a", "e", 0.5)},
       heavy,
       "a",
       {{"e"}, false}},
      {"a repeated edge yields its neighbour once",
       {edge("a", "b"), edge("a", "b")},
       gather(D::Out),
       "a",
       {{"b"}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.rows, c.gather, c.anchor), c.expected) << c.name;

  EdgeGather two = gather(D::Out, 1);
  two.fanout = 2;
  const Neighbourhood sampled = walk(star, two, "h");
  EXPECT_EQ(sampled.keys.size(), 2u);
  EXPECT_TRUE(sampled.fanout_capped);
  EXPECT_EQ(walk(star, two, "h"), sampled) << "one anchor draws the same neighbours every time";
  EdgeGather none = gather(D::Out, 1);
  none.fanout = 0;
  EXPECT_EQ(walk(star, none, "h"), (Neighbourhood{{}, true}));
}

// The walk with its sampling, against a port of the same arithmetic.
TEST(GraphNeighbourhood, SamplingEqualsAPythonPort) {
  Adjacency adjacency;
  std::string input;
  for (int node = 0; node < 30; ++node)
    for (int k = 0; k < 3 + node % 9; ++k) {
      const std::string from = fmt::format("n{}", node),
                        to = fmt::format("n{}", (node * 7 + k * 3 + 1) % 30);
      add_neighbour(adjacency, from, to);
      input += fmt::format("{} {}\n", from, to);
    }
  std::string expected_lines;
  for (const std::string anchor : {"n0", "n5", "n17", ""}) {
    const Neighbourhood got =
        walk_neighbourhood(adjacency, anchor, 3, 2, true, anchor_seed(anchor));
    expected_lines += fmt::format("{}|{}\n", fmt::join(got.keys, ","), got.fanout_capped ? 1 : 0);
  }
  const std::string script = R"PY(
import sys
M = 2**64 - 1
G = 0x9e3779b97f4a7c15
def mix(z):
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M
    return z ^ (z >> 31)
def fnv(s):
    h = 0xcbf29ce484222325
    for b in s.encode():
        h = ((h ^ b) * 0x100000001b3) & M
    return h
adj = {}
for line in open(sys.argv[1]):
    a, b = line.split()
    adj.setdefault(a, []).append(b)
for anchor in ['n0', 'n5', 'n17', '']:
    state = mix((fnv(anchor) + G) & M)
    visited = {anchor}; out = [anchor]; capped = False; frontier = [anchor]
    for depth in range(3):
        nxt = []
        for node in frontier:
            lst = adj.get(node)
            if lst is None:
                continue
            pos = list(range(len(lst))); take = len(lst)
            if 2 < len(lst):
                capped = True; take = 2
                for k in range(2):
                    r = len(lst) - k
                    state = (state + G) & M
                    u = (mix(state) >> 11) * 2.0**-53
                    j = k + int(u * r) % r
                    pos[k], pos[j] = pos[j], pos[k]
            for i in range(take):
                nb = lst[pos[i]]
                if nb in visited:
                    continue
                visited.add(nb); out.append(nb); nxt.append(nb)
        if not nxt:
            break
        frontier = nxt
    print(','.join(out) + '|' + ('1' if capped else '0'))
)PY";
  EXPECT_EQ(numerics::testing::run_python(script, input), expected_lines);
}

class NeighbourhoodLoadTest : public testing::GraphFixture {
 protected:
  GraphEnv env() const {
    const compute::ComputeContext c = ai_->compute_context();
    return GraphEnv{c.config, c.db_session, c.store, std::nullopt, {}};
  }
};

TEST_P(NeighbourhoodLoadTest, EdgesLoadFromARegisteredSourceAndANeighbourGraph) {
  ASSERT_OK(compute::testing::write_parquet(
      data_dir_ / "links" / "links.parquet",
      "SELECT * FROM (VALUES ('a', 'b', 'cites', 0.9, '2024-01-01'), ('b', 'c', 'cites', 0.8, "
      "'2024-06-01'), ('a', NULL, 'cites', 1.0, '2024-01-01'), ('c', 'd', 'likes', 0.7, "
      "'2025-01-01')) AS t(s, d, kind, w, stamp)"));
  ASSERT_OK(compute::testing::add_file_source(*catalog_, data_dir_, "links", std::nullopt));
  EdgeGather g;
  g.edge_source = {job::RegisteredEdges{"links", "s", "d", "kind", "w", "stamp"}};
  g.hops = 3;
  auto all = gather_neighbourhood(env(), "a", g);
  ASSERT_OK(all);
  EXPECT_EQ(all->keys, (Keys{"b", "c", "d"}));
  g.as_of = "2024-06-01";
  auto cut = gather_neighbourhood(env(), "a", g);
  ASSERT_OK(cut);
  EXPECT_EQ(cut->keys, (Keys{"b", "c"})) << "a row at the cut-off is read, a later one is not";
  g.as_of.reset();
  g.edge_types = std::vector<std::string>{"cites"};
  auto typed = gather_neighbourhood(env(), "a", g);
  ASSERT_OK(typed);
  EXPECT_EQ(typed->keys, (Keys{"b", "c"}));

  write_embeddings("emb", {{"x", {1, 0}}, {"y", {0.9f, 0.1f}}, {"z", {0, 1}}});
  job::NeighborGraph spec;
  spec.source_id = "src";
  spec.embedding_table = "emb";
  spec.params.k = 1;
  auto graph = local().build_neighbor_graph(testing::kNone, spec);
  ASSERT_OK(graph);
  EdgeGather over_graph;
  over_graph.edge_source = {job::NeighborGraphEdges{graph->row.table_name}};
  over_graph.hops = 2;
  over_graph.min_weight = 0.5;
  auto near = gather_neighbourhood(env(), "x", over_graph);
  ASSERT_OK(near);
  EXPECT_EQ(near->keys, (Keys{"y"}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NeighbourhoodLoadTest,
                         ::testing::Values(testing::Backend::Sqlite));

TEST(GraphNeighbourhood, EdgeColumnsAreChecked) {
  arrow::BinaryBuilder s(arrow::utf8()), d(arrow::utf8());
  arrow::PrimitiveBuilder<std::int32_t> w(arrow::int32());
  s.append("a");
  d.append("b");
  w.append(1);
  auto batch = arrow::RecordBatch::make(
      arrow::schema({arrow::field("src", arrow::utf8()), arrow::field("dst", arrow::utf8()),
                     arrow::field("similarity", arrow::int32())}),
      {*s.finish(), *d.finish(), *w.finish()});
  ASSERT_OK(batch);
  auto rows = collect_edge_rows({*batch}, "src", "dst", std::nullopt, "similarity");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().display(), "Edge load: weight column 'similarity' is not a float");
  auto missing = collect_edge_rows({*batch}, "from", "dst", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Edge load: column 'from' is not Utf8");
}

}  // namespace
}  // namespace tavro::pipeline::graph
