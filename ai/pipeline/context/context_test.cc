// Context sets: the row helpers and the split gate on their own, then
// assembly and materialisation over a small source, its embedding table
// and an edge source, checked against numpy (nearest rows, aggregates) and
// against SQL over the same source (split, hydration).

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/pipeline/context/assembly.h"
#include "ai/pipeline/context/context_rows.h"
#include "ai/pipeline/context/materialize.h"
#include "ai/pipeline/context/split_filter.h"
#include "ai/pipeline/graph/testing/graph_fixture.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/ann_candidates.h"
#include "db/index/table_search.h"
#include "numerics/testing/python_reference.h"

namespace tavro::pipeline::context {
namespace {

using Keys = std::vector<std::string>;
using graph::testing::kNone;
using graph::testing::Rows;

arrow::RecordBatch keyed_batch(const Keys& keys, const std::vector<std::int64_t>& values,
                               arrow::DataTypePtr key_type = arrow::utf8()) {
  arrow::BinaryBuilder k(key_type);
  arrow::PrimitiveBuilder<std::int64_t> v(arrow::int64());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    k.append(keys[i]);
    v.append(values[i]);
  }
  auto b = arrow::RecordBatch::make(
      arrow::schema({arrow::field("v", arrow::int64()), arrow::field("_context_key", key_type)}),
      {*v.finish(), *k.finish()});
  EXPECT_TRUE(b);
  return *b;
}

std::vector<std::int64_t> values_of(const std::vector<arrow::RecordBatch>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) {
    EXPECT_EQ(r.num_rows(), 1);
    EXPECT_EQ(r.schema()->num_fields(), 1u) << "the key column is dropped";
    out.push_back(r.column(0).values<std::int64_t>()[0]);
  }
  return out;
}

TEST(ContextRows, KeysOrderHydratedRowsAndLargeKeysCountForNothing) {
  const auto rows = keyed_batch({"a", "b", "a", "c"}, {1, 2, 3, 4});
  EXPECT_EQ(values_of(order_rows_by_keys({rows}, {"b", "a"})),
            (std::vector<std::int64_t>{2, 1, 3}));
  EXPECT_EQ(values_of(order_rows_by_keys({rows}, {"a", "zz", "a"})),
            (std::vector<std::int64_t>{1, 3, 1, 3}))
      << "a repeated key gets its rows again; a key without rows adds nothing";
  const auto second = keyed_batch({"b"}, {5});
  EXPECT_EQ(values_of(order_rows_by_keys({rows, second}, {"b"})),
            (std::vector<std::int64_t>{2, 5}));
  const auto large = keyed_batch({"a"}, {9}, arrow::large_utf8());
  EXPECT_TRUE(order_rows_by_keys({large}, {"a"}).empty());
  EXPECT_TRUE(collect_key_set({large}, "_context_key").empty());
  EXPECT_EQ(collect_key_set({rows, second}, "_context_key"),
            (std::unordered_set<std::string>{"a", "b", "c"}));
}

TEST(ContextPool, OneMoreHitOnlyWhenTheTargetIsDropped) {
  EXPECT_EQ(index::ann_pool_size(5, true), 6u);
  EXPECT_EQ(index::ann_pool_size(5, false), 5u);
  EXPECT_EQ(index::ann_pool_size(0, true), 1u);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(index::ann_pool_size(max, true), max);
}

TEST(ContextRecord, RecordedHopsAreTheEffectiveCountAndReplayWalksThem) {
  struct Case {
    std::uint64_t hops, cap, recorded;
  };
  for (const Case& c :
       {Case{0, 3, 1}, Case{5, 3, 3}, Case{5, 0, 1}, Case{2, 3, 2}, Case{7, 3, 3}}) {
    graph::EdgeGather g;
    g.edge_source = {job::RegisteredEdges{"links", "s", "d", {}, "w", {}}};
    g.hops = c.hops;
    g.hop_cap = c.cap;
    g.min_weight = 0.25;
    g.fanout = 4;
    const store::ContextEdgeGather recorded = record_edge_gather(g);
    EXPECT_EQ(recorded.hops, c.recorded) << c.hops << " hops, cap " << c.cap;
    EXPECT_EQ(recorded.min_weight_bits, std::bit_cast<std::uint64_t>(0.25));
    const graph::EdgeGather back = gather_from_recorded(recorded);
    EXPECT_EQ(graph::effective_hops(back), c.recorded) << "a replay walks the recorded hops";
    EXPECT_EQ(back.min_weight, 0.25);
    EXPECT_EQ(back.fanout, 4u);
  }
  ContextSetRequest r;
  r.candidate_source = {ContextCandidateSource::Hybrid{4, {}, store::CandidateMerge::Union}};
  r.source_id = "src";
  r.value_columns = {"label"};
  r.split = "score > 1";
  r.exclude_self = false;
  r.aggregator = SetAggregator::Max;
  using PD = store::ProducingDescriptor;
  PD::ContextSet d{std::string(kContextSetEncoder),
                   "src",
                   "emb",
                   record_candidate_source(r.candidate_source),
                   r.value_columns,
                   r.aggregator,
                   r.exclude_self,
                   r.split,
                   8};
  const ContextSetRequest back = ContextSetRequest::from_descriptor(d);
  EXPECT_EQ(back.embedding_table, "emb");
  EXPECT_EQ(back.split, r.split);
  EXPECT_EQ(back.value_columns, r.value_columns);
  EXPECT_FALSE(back.exclude_self);
  EXPECT_EQ(back.aggregator, SetAggregator::Max);
  EXPECT_EQ(std::get<ContextCandidateSource::Hybrid>(back.candidate_source.value).ann_k, 4u);
  EXPECT_FALSE(back.exclude_key);
}

TEST(ContextSplit, OnlyExpressionsOverTheSourcesOwnColumnsPass) {
  for (std::string_view ok :
       {"label = 'a' AND score > 0.5", "NOT (score BETWEEN -1 AND 2.5) OR label IS NULL",
        "label IN ('a', 'b') AND id NOT LIKE 'r1%'", "score * 2 + 1 >= 3 OR label IS NOT NULL",
        "label ILIKE 'A'"})
    EXPECT_TRUE(checked_split_expression(ok)) << ok << ": " << checked_split_expression(ok).error();
  struct Case {
    std::string_view split, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"id IN (SELECT id FROM other)", "a subquery is not allowed"},
           {"EXISTS (SELECT 1)", "a subquery is not allowed"},
           {"read_csv('/etc/passwd') IS NOT NULL", "function `read_csv` is not allowed"},
           {"lower(label) = 'a'", "function `lower` is not allowed"},
           {"score IN (1, score)", "IN lists hold literals only, got `score`"},
           {"other.id = 'x'", "`other.id` is not a bare column name"},
           {"label = 'a', score > 1", "a split is exactly one expression, got 2"},
       }) {
    auto got = checked_split_expression(c.split);
    ASSERT_FALSE(got) << c.split;
    EXPECT_EQ(got.error(), c.reason) << c.split;
  }
  EXPECT_FALSE(checked_split_expression("label = 'a') OR (1 = 1"));
}

TEST(ContextVector, TheFirstRowOfTheFirstBatchWithRows) {
  const auto vectors = [](std::vector<std::optional<std::vector<float>>> rows) {
    std::vector<float> flat;
    std::vector<bool> valid;
    for (const auto& r : rows) {
      const auto v = r.value_or(std::vector<float>{0, 0});
      flat.insert(flat.end(), v.begin(), v.end());
      valid.push_back(r.has_value());
    }
    auto a = arrow::make_embedding_array(2, flat, valid);
    auto b = arrow::RecordBatch::make(arrow::schema({arrow::field("m", a->type())}), {*a});
    return *b;
  };
  using V = std::optional<std::vector<float>>;
  const auto empty = vectors({});
  EXPECT_EQ(*read_context_vector({empty, empty}, "emb"), V{});
  EXPECT_EQ(*read_context_vector({empty, vectors({std::nullopt})}, "emb"), V{});
  EXPECT_EQ(*read_context_vector({empty, vectors({{{1, 2}}, {{3, 4}}})}, "emb"),
            (V{std::vector<float>{1, 2}}));
  arrow::PrimitiveBuilder<float> f(arrow::float32());
  f.append(1);
  auto plain =
      arrow::RecordBatch::make(arrow::schema({arrow::field("m", arrow::float32())}), {*f.finish()});
  auto refused = read_context_vector({*plain}, "emb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Schema error: table \"emb\" column \"context_vector\": expected "
            "FixedSizeList<Float32>, got Float32");
}

TEST(ContextModelConfig, NonNegativeIntegersOnly) {
  const auto config = nlohmann::json::parse(
      R"({"context_k": 4, "minus": -1, "half": 2.5, "whole": 3.0, "text": "4"})");
  EXPECT_EQ(*model_config_u64(config, "m", "context_k"), 4u);
  EXPECT_EQ(*model_config_u64(config, "m", "whole"), 3u);
  for (std::string_view key : {"minus", "half", "text", "absent"}) {
    auto got = model_config_u64(config, "acme/ctx", key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().display(),
              fmt::format("Model error: acme/ctx: config missing '{}'", key));
  }
}

// ---- Over a session ----------------------------------------------------------

// Ten rows r0..r9 on a spiral, so every query has one nearest order.
Rows spiral_rows() {
  Rows rows;
  for (int i = 0; i < 10; ++i)
    rows.emplace_back(fmt::format("r{}", i),
                      std::vector<float>{std::cos(0.6f * i), std::sin(0.6f * i), 0.1f * i});
  return rows;
}

std::string rows_text(const Rows& rows) {
  std::string out;
  for (const auto& [key, v] : rows) out += fmt::format("{} {}\n", key, fmt::join(v, " "));
  return out;
}

class ContextSetTest : public graph::testing::GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    if (HasFatalFailure()) return;
    // r5 has two source rows and r9 none.
    ASSERT_OK(compute::testing::write_parquet(
        data_dir_ / "src" / "src.parquet",
        "SELECT * FROM (VALUES ('r0', 'a', 0.9), ('r1', 'b', 0.1), ('r2', 'a', 0.7), "
        "('r3', 'a', 0.2), ('r4', 'b', 0.8), ('r5', 'a', 0.6), ('r5', 'c', 0.55), "
        "('r6', 'b', 0.3), ('r7', 'a', 0.95), ('r8', 'b', 0.4)) AS t(id, label, score)"));
    ASSERT_OK(compute::testing::add_file_source(*catalog_, data_dir_, "src", std::nullopt));
    ASSERT_OK(compute::testing::write_parquet(
        data_dir_ / "links" / "links.parquet",
        "SELECT * FROM (VALUES ('r0', 'r3'), ('r3', 'r8'), ('r0', 'r1'), ('r8', 'r3'), "
        "('r2', 'r9')) AS t(s, d)"));
    ASSERT_OK(compute::testing::add_file_source(*catalog_, data_dir_, "links", std::nullopt));
    rows_ = spiral_rows();
    write_embeddings("emb", rows_);
    drop_segments("emb");
  }

  ContextEnv env() const {
    const compute::ComputeContext c = ai_->compute_context();
    ContextEnv e{c.config, c.db_session, c.store, nullptr, {}, {}};
    e.load_edges = [this, e](const graph::EdgeGather& g) {
      ++edge_loads_;
      return graph::load_edges(e.graph_env(), g);
    };
    return e;
  }

  Result<AssembledContext> assemble(const ContextSetRequest& r) const {
    auto row = catalog::ResultRepo(ai_->store()->catalog())
                   .find_embedding_table(r.source_id, r.embedding_table);
    if (!row) return fail(std::move(row.error()));
    auto current = ai_->store()->load_current_manifest(*row);
    if (!current) return fail(std::move(current.error()));
    return assemble_context_set(env(), r, *current);
  }

  const std::vector<float>& vector_of(std::string_view key) const {
    for (const auto& [k, v] : rows_)
      if (k == key) return v;
    ADD_FAILURE() << key;
    return rows_.front().second;
  }

  static graph::EdgeGather links(std::uint64_t hops) {
    graph::EdgeGather g;
    g.edge_source = {job::RegisteredEdges{"links", "s", "d", {}, {}, {}}};
    g.hops = hops;
    return g;
  }

  ContextSetRequest ann(std::uint64_t k, std::string_view target) const {
    ContextSetRequest r;
    r.candidate_source = {ContextCandidateSource::Ann{k}};
    r.source_id = "src";
    r.query = vector_of(target);
    r.exclude_key = std::string(target);
    return r;
  }

  // The keys numpy puts nearest `target` by cosine distance, nearest first.
  Keys numpy_nearest(std::string_view target) const {
    std::string input = rows_text(rows_) + fmt::format("? {}\n", target);
    const std::string out = numerics::testing::run_python(R"PY(
import sys, numpy as np
keys, rows, target = [], [], None
for line in open(sys.argv[1]):
    p = line.split()
    if p[0] == '?':
        target = p[1]; continue
    keys.append(p[0]); rows.append([float(x) for x in p[1:]])
m = np.array(rows, dtype=np.float32)
q = m[keys.index(target)]
d = 1 - (m @ q) / (np.linalg.norm(m, axis=1) * np.linalg.norm(q))
print(' '.join(keys[i] for i in sorted(range(len(keys)), key=lambda i: (d[i], keys[i]))))
)PY",
                                                          input);
    Keys keys;
    std::istringstream in(out);
    for (std::string k; in >> k;) keys.push_back(k);
    return keys;
  }

  Rows rows_;
  mutable int edge_loads_ = 0;
};

TEST_P(ContextSetTest, AnnPoolsTheNearestRowsAsNumpyOrdersThem) {
  const Keys nearest = numpy_nearest("r4");
  ASSERT_EQ(nearest.size(), 10u);
  ASSERT_EQ(nearest.front(), "r4") << "the target is its own nearest row";
  const Keys after(nearest.begin() + 1, nearest.begin() + 6);

  auto self_dropped = assemble(ann(5, "r4"));
  ASSERT_OK(self_dropped);
  EXPECT_EQ(self_dropped->keys, after) << "six fetched, the target dropped, five left";
  EXPECT_EQ(self_dropped->key_count, 5u);
  EXPECT_EQ(self_dropped->source, "ann");

  ContextSetRequest no_key = ann(5, "r4");
  no_key.exclude_key.reset();
  auto kept = assemble(no_key);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->keys, Keys(nearest.begin(), nearest.begin() + 5))
      << "six fetched, nothing to drop, cut to five";

  ContextSetRequest faulty = ann(5, "r4");
  faulty.query = {1, std::nanf(""), 2, 3};
  auto nan = assemble(faulty);
  ASSERT_FALSE(nan);
  EXPECT_NE(nan.error().display().find("component 1 is NaN"), std::string::npos)
      << "a non-finite component is reported before the wrong length: " << nan.error().display();
  faulty.query = {1, 2};
  auto narrow = assemble(faulty);
  ASSERT_FALSE(narrow);
  EXPECT_NE(narrow.error().display().find("3 dimensions"), std::string::npos)
      << narrow.error().display();

  auto none = assemble(ann(0, "r4"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->keys.empty());
  EXPECT_FALSE(none->vector);
  EXPECT_TRUE(none->rows.empty());
}

TEST_P(ContextSetTest, AggregatesEqualNumpy) {
  std::string input = rows_text(rows_);
  // The pool: the nearest three to r5 without r5 itself.
  const Keys nearest = numpy_nearest("r5");
  const Keys pool(nearest.begin() + 1, nearest.begin() + 4);
  input += fmt::format("? {}\n", fmt::join(pool, " "));
  const std::string reference = numerics::testing::run_python(R"PY(
import sys, numpy as np
rows, pool = {}, []
for line in open(sys.argv[1]):
    p = line.split()
    if p[0] == '?':
        pool = p[1:]; continue
    rows[p[0]] = [float(x) for x in p[1:]]
m = np.array([rows[k] for k in pool], dtype=np.float32)
for v in (m.mean(axis=0, dtype=np.float64), m.sum(axis=0, dtype=np.float64), m.max(axis=0)):
    print(' '.join(float(x).hex() for x in v))
)PY",
                                                              input);
  std::istringstream lines(reference);
  for (auto agg : {SetAggregator::Mean, SetAggregator::Sum, SetAggregator::Max}) {
    std::string line;
    std::getline(lines, line);
    const std::vector<double> want = numerics::testing::parse_hex_list(line);
    ContextSetRequest r = ann(3, "r5");
    r.aggregator = agg;
    auto got = assemble(r);
    ASSERT_OK(got);
    ASSERT_EQ(got->keys, pool);
    ASSERT_TRUE(got->vector);
    ASSERT_EQ(got->vector->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR((*got->vector)[i], want[i], 1e-6) << aggregate_function(agg) << " [" << i << "]";
  }
}

TEST_P(ContextSetTest, EdgesNeedTheirAnchorBeforeAnyEdgeIsRead) {
  const std::string text =
      "declared-edge context requires the target's row key (exclude_key) as the gather anchor";
  ContextSetRequest edges = ann(3, "r0");
  edges.candidate_source = {ContextCandidateSource::Edges{links(2)}};
  edges.exclude_key.reset();
  auto refused = assemble(edges);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), text);
  EXPECT_EQ(edge_loads_, 0);

  ContextSetRequest hybrid = edges;
  hybrid.candidate_source = {ContextCandidateSource::Hybrid{3, links(2), {}}};
  ContextSetRequest bad_query = hybrid;
  bad_query.query = {1, 2};
  auto searched_first = assemble(bad_query);
  ASSERT_FALSE(searched_first);
  EXPECT_NE(searched_first.error().display(), text) << "the hybrid search runs before the check";
  auto hybrid_refused = assemble(hybrid);
  ASSERT_FALSE(hybrid_refused);
  EXPECT_EQ(hybrid_refused.error().display(), text);
  EXPECT_EQ(edge_loads_, 0);

  edges.exclude_key = "r0";
  auto walked = assemble(edges);
  ASSERT_OK(walked);
  EXPECT_EQ(walked->keys, (Keys{"r3", "r1", "r8"})) << "discovery order, the anchor never";
  EXPECT_EQ(walked->source, "edges");
  EXPECT_EQ(edge_loads_, 1);
}

TEST_P(ContextSetTest, HybridAppendsWalkedKeysAfterTheNearestOnes) {
  const Keys nearest = numpy_nearest("r0");
  // r0's nearest are r1 and r9 (then r2): the walk's r1 is a hit already.
  ASSERT_EQ(Keys(nearest.begin(), nearest.begin() + 3), (Keys{"r0", "r1", "r9"}));
  ContextSetRequest r = ann(0, "r0");
  r.candidate_source = {ContextCandidateSource::Hybrid{2, links(2), {}}};
  auto got = assemble(r);
  ASSERT_OK(got);
  EXPECT_EQ(got->keys, (Keys{"r1", "r9", "r3", "r8"}))
      << "three hits with the target dropped, then the walk's new keys; not cut to ann_k";
  EXPECT_EQ(got->source, "hybrid");
}

TEST_P(ContextSetTest, SplitFiltersBeforeTruncationAsSqlDoes) {
  const Keys nearest = numpy_nearest("r2");
  const std::string split = "label = 'a' AND score > 0.5";
  ASSERT_OK(ai_->resolve_source(kNone, "src"));
  const arrow::RecordBatch admitted =
      scan("SELECT DISTINCT CAST(id AS VARCHAR) FROM src.public.src WHERE " + split);
  std::unordered_set<std::string> sql_keys;
  for (std::int64_t i = 0; i < admitted.num_rows(); ++i)
    sql_keys.emplace(admitted.column(0).bytes(i));
  Keys expected;
  for (std::size_t i = 1; i < 5; ++i)
    if (sql_keys.contains(nearest[i])) expected.push_back(nearest[i]);
  ASSERT_LT(expected.size(), 4u) << "the fixture must let the split remove some of the four";

  ContextSetRequest r = ann(4, "r2");
  r.split = split;
  auto got = assemble(r);
  ASSERT_OK(got);
  EXPECT_EQ(got->keys, expected) << "the split removes candidates and nothing refills the list";

  // The split reaches the scan as the parser renders it back, quotes and
  // all: a quote inside a literal stays inside it.
  r.split = "(label = 'it''s'' OR ''1''=''1' OR " + split + ")";
  auto quoted = assemble(r);
  ASSERT_OK(quoted);
  EXPECT_EQ(quoted->keys, expected);

  r.split = "score > 5";
  auto nothing = assemble(r);
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->keys.empty());
  EXPECT_FALSE(nothing->vector);

  struct Refusal {
    std::string split, got;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"id IN (SELECT id FROM other)", "a subquery is not allowed"},
           {"read_csv('x.csv') IS NULL", "function `read_csv` is not allowed"},
       }) {
    r.split = c.split;
    auto refused = assemble(r);
    ASSERT_FALSE(refused) << c.split;
    EXPECT_EQ(refused.error().display(),
              fmt::format(
                  "Schema error: table \"src.src\" column \"{}\": expected a split predicate over "
                  "columns the source has, got {}",
                  c.split, c.got));
  }
  r.split = "colour = 'red'";
  auto unknown = assemble(r);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().display().starts_with(
      "Schema error: table \"src.src\" column \"colour = 'red'\": expected a split predicate over "
      "columns the source has, got "))
      << unknown.error().display();
}

TEST_P(ContextSetTest, HydrationFollowsTheKeysOrder) {
  ContextSetRequest r = ann(0, "r0");
  r.candidate_source = {ContextCandidateSource::Edges{links(1)}};
  r.exclude_key = "r2";  // its walk reaches r9, which has no source row
  r.value_columns = {"score", "label"};
  auto no_row = assemble(r);
  ASSERT_OK(no_row);
  EXPECT_EQ(no_row->keys, (Keys{"r9"}));
  EXPECT_TRUE(no_row->rows.empty());

  // r5 and r9 pooled: r5's two source rows, in scan order, and nothing for
  // r9, as SQL reads them.
  ContextSetRequest hybrid = ann(0, "r5");
  hybrid.candidate_source = {ContextCandidateSource::Hybrid{1, links(1), {}}};
  hybrid.exclude_self = false;
  hybrid.value_columns = {"score", "label"};
  hybrid.exclude_key = "r2";
  auto got = assemble(hybrid);
  ASSERT_OK(got);
  ASSERT_EQ(got->keys, (Keys{"r5", "r9"}));
  ASSERT_OK(ai_->resolve_source(kNone, "src"));
  const arrow::RecordBatch sql = scan("SELECT score, label FROM src.public.src WHERE id = 'r5'");
  ASSERT_EQ(got->rows.size(), static_cast<std::size_t>(sql.num_rows()));
  for (std::size_t i = 0; i < got->rows.size(); ++i) {
    const arrow::RecordBatch& row = got->rows[i];
    ASSERT_EQ(row.schema()->num_fields(), 2u);
    EXPECT_EQ(row.schema()->field(0)->name(), "score");
    EXPECT_EQ(row.schema()->field(1)->name(), "label");
    EXPECT_TRUE(row.column(0).type()->equals(*sql.column(0).type()));
    EXPECT_EQ(row.column(1).bytes(0), sql.column(1).bytes(static_cast<std::int64_t>(i)));
  }
}

TEST_P(ContextSetTest, KeyColumnTexts) {
  auto missing = check_key_column(env(), "src", "colour");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Schema error: table \"src.src\" column \"colour\": expected a key column the source "
            "has: "
            "id, label, score, got source 'src' has no column 'colour'");
  EXPECT_FALSE(check_key_column(env(), "src", "ID")) << "names compare case-sensitively";
  ASSERT_OK(check_key_column(env(), "src", "label"));

  // An embedding table without a key column.
  store::NewResultTable q;
  q.table_name = "bare";
  q.source_id = "src";
  q.model = "acme/enc";
  q.task = config::ModelTask::TextEmbedding;
  q.dimensions = 3;
  using PD = store::ProducingDescriptor;
  ASSERT_OK(ai_->store()->write_table(
      q, 3, rows_,
      store::FinishInputs{
          {store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
          PD{PD::Embedding{"acme/enc", config::ModelTask::TextEmbedding, "src", {"body"}, "id", 3}},
          store::materialization_env_host()}));
  ContextSetRequest r = ann(3, "r0");
  r.embedding_table = "bare";
  ASSERT_OK(assemble(r));
  r.split = "score > 0";
  auto split = assemble(r);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().display(),
            "Context split: source 'src' embedding table has no key column");
  r.split.reset();
  r.value_columns = {"label"};
  auto hydrate = assemble(r);
  ASSERT_FALSE(hydrate);
  EXPECT_EQ(hydrate.error().display(),
            "Context hydrate: source 'src' embedding table has no key column");
}

// ---- Materialisation --------------------------------------------------------

TEST_P(ContextSetTest, MaterialisedRowsEqualPerTargetAssemblyAndAreSearchable) {
  ContextSetRequest r;
  graph::EdgeGather seven = links(7);
  seven.hop_cap = 3;
  r.candidate_source = {ContextCandidateSource::Hybrid{1, seven, {}}};
  r.source_id = "src";
  r.embedding_table = "emb";
  r.split = "label = 'a'";
  r.value_columns = {"label"};
  auto table = materialize_context(env(), r, 3, std::string("id"));
  ASSERT_OK(table);
  EXPECT_EQ(edge_loads_, 1);
  EXPECT_EQ(table->dimensions, 3);

  auto manifest = local().describe_table(kNone, table->table_name);
  ASSERT_OK(manifest);
  const auto& d = std::get<store::ProducingDescriptor::ContextSet>(manifest->descriptor.value);
  EXPECT_EQ(d.encoder_id, "tavro:context-set");
  EXPECT_EQ(d.embedding_table, "emb");
  EXPECT_EQ(std::get<store::ContextCandidateSource::Hybrid>(d.candidate_source.value).gather.hops,
            3u)
      << "hops 7 under a cap of 3 is recorded as 3";
  ASSERT_EQ(manifest->input_anchors.size(), 1u);
  EXPECT_EQ(manifest->input_anchors[0].source, "src");
  EXPECT_EQ(manifest->input_anchors[0].kind, store::AnchorKind::UnpinnedAtInstant);

  const arrow::RecordBatch stored = scan(
      fmt::format("SELECT _row_id, vector FROM tavro.\"{}\" ORDER BY _row_id", table->table_name));
  std::vector<std::vector<float>> vectors;
  ASSERT_OK(index::read_vector_column(stored, table->table_name, "vector", vectors));
  std::map<std::string, std::vector<float>> materialised;
  for (std::int64_t i = 0; i < stored.num_rows(); ++i)
    materialised[std::string(stored.column(0).bytes(i))] = vectors[static_cast<std::size_t>(i)];
  std::map<std::string, std::vector<float>> assembled;
  for (const auto& [key, v] : rows_) {
    ContextSetRequest one = r;
    one.query = v;
    one.exclude_key = key;
    auto got = assemble(one);
    ASSERT_OK(got);
    if (got->vector) assembled[key] = *got->vector;
  }
  EXPECT_EQ(materialised, assembled);
  EXPECT_LT(materialised.size(), rows_.size()) << "some target must have no context";

  auto conn = ai_->db_session().connect(std::nullopt);
  ASSERT_OK(conn);
  index::TableSearch search;
  search.store = ai_->store().get();
  search.conn = &(*conn)->engine_connection();
  search.table = *table;
  search.query = materialised.begin()->second;
  search.k = 1;
  auto hits = index::search_embedding_table(search);
  ASSERT_OK(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(materialised.at(hits->front().id), search.query);

  auto replayed = materialize_recorded_context(env(), d, std::string("id"));
  ASSERT_OK(replayed);
  EXPECT_NE(replayed->table_name, table->table_name) << "every materialisation writes a new table";
}

TEST_P(ContextSetTest, MaterialisationRefusalsAndEmptyTables) {
  write_embeddings("twice", {{"r1", {1, 0, 0}}, {"r1", {0, 1, 0}}, {"r2", {0, 0, 1}}});
  ContextSetRequest r;
  r.candidate_source = {ContextCandidateSource::Ann{1}};
  r.source_id = "src";
  r.embedding_table = "twice";
  auto refused = materialize_context(env(), r, 3, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "materialize_context: duplicate target key in context rows");

  write_embeddings("nothing", {}, 3);
  r.embedding_table = "nothing";
  r.candidate_source = {ContextCandidateSource::Edges{links(1)}};
  auto empty = materialize_context(env(), r, 3, std::nullopt);
  ASSERT_OK(empty);
  EXPECT_EQ(scan(fmt::format("SELECT * FROM tavro.\"{}\"", empty->table_name)).num_rows(), 0);
  EXPECT_EQ(edge_loads_, 0) << "no target, no edge load";

  // A materialisation no longer wanted stops between targets and writes
  // nothing.
  ContextEnv stopping = env();
  int asked = 0;
  stopping.ensure_not_cancelled = [&]() -> Status {
    if (++asked < 3) return {};
    return fail(TavroError::other("gone"));
  };
  r.embedding_table = "emb";
  r.candidate_source = {ContextCandidateSource::Ann{2}};
  auto tables_before = catalog::ResultRepo(ai_->store()->catalog()).list_by_status("ready");
  ASSERT_OK(tables_before);
  auto stopped = materialize_context(stopping, r, 3, std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "gone");
  EXPECT_EQ(asked, 3);
  auto tables_after = catalog::ResultRepo(ai_->store()->catalog()).list_by_status("ready");
  ASSERT_OK(tables_after);
  EXPECT_EQ(tables_after->size(), tables_before->size());

  r.embedding_table = "nothing";
  r.value_columns = {"colour"};
  auto checked = materialize_context(env(), r, 3, std::nullopt);
  ASSERT_FALSE(checked) << "the column checks run over an empty table too";
  EXPECT_TRUE(checked.error().display().ends_with("got source 'src' has no column 'colour'"));
}

// The edges of a gather are loaded once per materialisation, not once per
// target.
TEST_P(ContextSetTest, OneEdgeLoadForTenThousandTargets) {
  Rows many;
  for (int i = 0; i < 10000; ++i)
    many.emplace_back(fmt::format("r{}", i),
                      std::vector<float>{std::cos(0.01f * i), std::sin(0.01f * i), 1});
  write_embeddings("many", many);
  ContextSetRequest r;
  r.candidate_source = {ContextCandidateSource::Edges{links(2)}};
  r.source_id = "src";
  r.embedding_table = "many";
  auto table = materialize_context(env(), r, 3, std::nullopt);
  ASSERT_OK(table);
  EXPECT_EQ(edge_loads_, 1);
  // Only r0, r2, r3 and r8 reach a key of the edges.
  EXPECT_EQ(scan(fmt::format("SELECT * FROM tavro.\"{}\"", table->table_name)).num_rows(), 4);
}

INSTANTIATE_TEST_SUITE_P(Both, ContextSetTest,
                         ::testing::Values(graph::testing::Backend::Sqlite,
                                           graph::testing::Backend::Postgres),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::pipeline::context
