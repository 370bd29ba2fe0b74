// Neighbour graphs built through the local session's verb (an inline job
// on a real catalog, store and engine) over embedding tables written here,
// checked against a brute force written below.

#include "ai/pipeline/graph/neighbor_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "ai/pipeline/graph/testing/graph_fixture.h"
#include "numerics/cosine_distance.h"

namespace tavro::pipeline::graph {
namespace {

using testing::clustered_rows;
using testing::Edge;
using testing::GraphFixture;
using testing::kNone;
using testing::Rows;

// The reference: every pair through the shared distance, a stable sort by
// distance then row id (NaN last), the first self hit removed, k kept.
std::vector<Edge> brute_force(const Rows& rows, std::uint64_t k) {
  std::vector<Edge> out;
  for (const auto& [id, v] : rows) {
    std::vector<std::pair<float, std::string>> hits;
    for (const auto& [other, w] : rows) hits.emplace_back(numerics::cosine_distance(v, w), other);
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second < b.second;
    });
    auto self =
        std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.second == id; });
    if (self != hits.end()) hits.erase(self);
    for (std::size_t r = 0; r < std::min<std::size_t>(k, hits.size()); ++r)
      out.push_back({id, hits[r].second, static_cast<std::int32_t>(r + 1), 1.0f - hits[r].first});
  }
  return out;
}

Rows random_rows(std::size_t n, std::size_t dims, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(dims);
    for (auto& x : v) x = normal(rng);
    rows.emplace_back(fmt::format("n{:05}", i), std::move(v));
  }
  return rows;
}

job::NeighborGraph spec_of(const std::string& table, std::uint64_t k, bool exact) {
  job::NeighborGraph spec;
  spec.source_id = "src";
  spec.embedding_table = table;
  spec.params.k = k;
  spec.params.exact = exact;
  spec.cache = job::CachePolicy::Bypass;
  return spec;
}

class NeighborGraphTest : public GraphFixture {};

TEST_P(NeighborGraphTest, ExactGraphEqualsTheBruteForce) {
  const Rows rows = random_rows(2000, 16, 11);
  write_embeddings("emb", rows);
  auto built = local().build_neighbor_graph(kNone, spec_of("emb", 5, true));
  ASSERT_OK(built);
  EXPECT_EQ(built->row.kind, catalog::ResultTableKind::NeighborGraph);
  EXPECT_EQ(built->row.derived_from, "emb");
  EXPECT_FALSE(built->cache_outcome.reused);
  EXPECT_EQ(edges(built->row.table_name), brute_force(rows, 5));
}

TEST_P(NeighborGraphTest, IndexGraphMatchesTheExactOneAndRecallsClusteredNeighbours) {
  // Small: the index finds every neighbour, so the graphs agree edge for edge.
  const Rows small = random_rows(200, 8, 5);
  write_embeddings("small", small);
  auto indexed = local().build_neighbor_graph(kNone, spec_of("small", 4, false));
  ASSERT_OK(indexed);
  const std::vector<Edge> small_truth = brute_force(small, 4);
  const std::vector<Edge> small_got = edges(indexed->row.table_name);
  ASSERT_EQ(small_got.size(), small_truth.size());
  // The index scores in its own arithmetic: the same neighbours in the
  // same ranks, similarities equal to rounding.
  for (std::size_t i = 0; i < small_got.size(); ++i) {
    ASSERT_EQ(std::tie(small_got[i].src, small_got[i].dst, small_got[i].rank),
              std::tie(small_truth[i].src, small_truth[i].dst, small_truth[i].rank))
        << i;
    EXPECT_NEAR(small_got[i].similarity, small_truth[i].similarity, 1e-5) << i;
  }

  const Rows clustered = clustered_rows(20000, 16);
  write_embeddings("big", clustered);
  auto big = local().build_neighbor_graph(kNone, spec_of("big", 10, false));
  ASSERT_OK(big);
  std::set<std::pair<std::string, std::string>> got;
  for (const Edge& e : edges(big->row.table_name)) got.emplace(e.src, e.dst);
  // The true neighbours of every 20th node.
  std::size_t found = 0, total = 0;
  for (std::size_t n = 0; n < clustered.size(); n += 20) {
    std::vector<std::pair<float, std::string>> hits;
    for (const auto& [other, w] : clustered)
      if (other != clustered[n].first)
        hits.emplace_back(numerics::cosine_distance(clustered[n].second, w), other);
    std::partial_sort(hits.begin(), hits.begin() + 10, hits.end());
    for (std::size_t r = 0; r < 10; ++r, ++total)
      found += got.contains({clustered[n].first, hits[r].second});
  }
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(total), 0.95);
}

// The edge rules, each on a few rows whose neighbours are known.
TEST_P(NeighborGraphTest, EdgeRulesAsATable) {
  const Rows line = {{"a", {1, 0}}, {"b", {0.9f, 0.1f}}, {"c", {0, 1}}};
  write_embeddings("line", line);
  write_embeddings("pair", {{"p", {1, 0}}, {"q", {0, 1}}});
  write_embeddings("dup", {{"d", {1, 0}}, {"d", {0.9f, 0.2f}}, {"e", {0, 1}}});
  write_embeddings("empty", {});
  const float sim_ab = 1.0f - numerics::cosine_distance(line[0].second, line[1].second);
  const float sim_bc = 1.0f - numerics::cosine_distance(line[1].second, line[2].second);
  const float sim_ac = 1.0f - numerics::cosine_distance(line[0].second, line[2].second);
  const float sim_dd =
      1.0f - numerics::cosine_distance(std::vector<float>{1, 0}, std::vector<float>{0.9f, 0.2f});
  const float sim_de =
      1.0f - numerics::cosine_distance(std::vector<float>{0.9f, 0.2f}, std::vector<float>{0, 1});
  const float sim_d0e =
      1.0f - numerics::cosine_distance(std::vector<float>{1, 0}, std::vector<float>{0, 1});
  struct Case {
    std::string name;
    std::string table;
    std::function<void(job::BuildNeighborGraph&)> set;
    std::vector<Edge> expected;
  };
  const std::vector<Case> cases = {
      {"k=1 keeps only the self edge",
       "line",
       [](auto& p) { p.k = 1, p.self_exclude = false; },
       {{"a", "a", 1, 1}, {"b", "b", 1, 1}, {"c", "c", 1, 1}}},
      {"k=3 over two rows gives one edge each",
       "pair",
       [](auto& p) { p.k = 3; },
       {{"p", "q", 1, 0}, {"q", "p", 1, 0}}},
      {"min_similarity uses up ranks",
       "line",
       [&](auto& p) { p.k = 3, p.self_exclude = false, p.min_similarity = 0.5f; },
       {{"a", "a", 1, 1},
        {"a", "b", 2, sim_ab},
        {"b", "b", 1, 1},
        {"b", "a", 2, sim_ab},
        {"c", "c", 1, 1}}},
      {"mutual keeps pairs listing each other",
       "line",
       [](auto& p) { p.k = 1, p.mutual = true; },
       {{"a", "b", 1, sim_ab}, {"b", "a", 1, sim_ab}}},
      {"a duplicate row id loses only its first hit",
       "dup",
       [](auto& p) { p.k = 2, p.exact = true; },
       {{"d", "d", 1, sim_dd},
        {"d", "e", 2, sim_d0e},
        {"d", "d", 1, sim_dd},
        {"d", "e", 2, sim_de},
        {"e", "d", 1, sim_de},
        {"e", "d", 2, sim_d0e}}},
      {"an empty table gives an empty edge table", "empty", [](auto& p) { p.k = 3; }, {}},
      {"the ceiling itself is allowed",
       "line",
       [](auto& p) { p.k = 2, p.exact = true, p.exact_max_rows = 3; },
       {{"a", "b", 1, sim_ab},
        {"a", "c", 2, sim_ac},
        {"b", "a", 1, sim_ab},
        {"b", "c", 2, sim_bc},
        {"c", "b", 1, sim_bc},
        {"c", "a", 2, sim_ac}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool exact : {true, false}) {
      job::NeighborGraph spec = spec_of(c.table, 1, exact);
      c.set(spec.params);
      auto built = local().build_neighbor_graph(kNone, spec);
      ASSERT_OK(built);
      EXPECT_EQ(built->row.status, "ready");
      EXPECT_EQ(edges(built->row.table_name), c.expected) << "exact " << exact;
    }
  }
}

TEST_P(NeighborGraphTest, RefusalsWriteNothing) {
  write_embeddings("line", {{"a", {1, 0}}, {"b", {0, 1}}});
  {
    // Refused before the catalog is asked: the table does not even exist.
    job::NeighborGraph spec = spec_of("no_such_table", 0, true);
    auto built = local().build_neighbor_graph(kNone, spec);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), "Configuration error: build_neighbor_graph requires k >= 1");
  }
  {
    job::NeighborGraph spec = spec_of("line", 1, true);
    spec.params.exact_max_rows = 1;
    auto built = local().build_neighbor_graph(kNone, spec);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(),
              "Configuration error: exact neighbor-graph build over 2 rows exceeds the ceiling of "
              "1; run with exact = false to use the index-assisted driver");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE kind = 'neighbor_graph'"), 0);
}

// Without an index the exact fallback is bounded too: unbounded it would
// cost quadratic time and a second copy of every vector.
TEST_P(NeighborGraphTest, TheFallbackWithoutAnIndexHasTheCeilingToo) {
  write_embeddings("large", random_rows(60000, 2, 3));
  drop_segments("large");
  auto built = local().build_neighbor_graph(kNone, spec_of("large", 2, false));
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().display().find("over 60000 rows exceeds the ceiling of 50000"),
            std::string::npos)
      << built.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE kind = 'neighbor_graph'"), 0);
}

TEST_P(NeighborGraphTest, CacheUseReturnsTheEarlierTableAndBypassBuilds) {
  write_embeddings("emb", random_rows(50, 4, 1));
  job::NeighborGraph spec = spec_of("emb", 3, true);
  spec.cache = job::CachePolicy::Use;
  auto first = local().build_neighbor_graph(kNone, spec);
  ASSERT_OK(first);
  EXPECT_FALSE(first->cache_outcome.reused);
  auto again = local().build_neighbor_graph(kNone, spec);
  ASSERT_OK(again);
  ASSERT_TRUE(again->cache_outcome.reused);
  EXPECT_EQ(again->row.table_name, first->row.table_name);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE kind = 'neighbor_graph'"), 1);
  spec.cache = job::CachePolicy::Bypass;
  auto fresh = local().build_neighbor_graph(kNone, spec);
  ASSERT_OK(fresh);
  EXPECT_FALSE(fresh->cache_outcome.reused);
  EXPECT_NE(fresh->row.table_name, first->row.table_name);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE kind = 'neighbor_graph'"), 2);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NeighborGraphTest, ::testing::Values(testing::Backend::Sqlite));

TEST(NeighborHits, NanSortsLastAndTiesGoByRowIdBytes) {
  std::vector<NeighborHit> hits = {{"b", 0.3f}, {"c", std::nanf("")}, {"ab", 0.1f}, {"a", 0.1f}};
  std::sort(hits.begin(), hits.end(), hit_before);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.row_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b", "c"}));
  EXPECT_EQ(drop_self_hit(hits, "ab", 2).size(), 2u);
  EXPECT_EQ(drop_self_hit(hits, "ab", 2)[1].row_id, "b");
}

TEST(NeighborEdges, ANonFiniteDistanceIsRefusedNamingTheEdge) {
  class Bad final : public NeighborSearcher {
   public:
    Result<std::vector<NeighborHit>> search(const NodeVector&, std::uint64_t) const override {
      return std::vector<NeighborHit>{{"y", std::nanf("")}};
    }
  };
  job::BuildNeighborGraph params;
  auto edges = collect_neighbor_edges("emb", {{"x", {1}}}, Bad{}, params);
  ASSERT_FALSE(edges);
  EXPECT_EQ(edges.error().display(),
            "incompatible emb.vector format: found edge x -> y has a non-finite distance (NaN), "
            "this build supports finite f32 components");
}

}  // namespace
}  // namespace tavro::pipeline::graph
