// The retrieval, comparison and inference evaluations through the local
// session, over checkpoints the tests write: embedding tables whose vectors
// the same text model encoded, golden tables made by CREATE TABLE AS, and
// references computed by numpy from the same vectors.

#include <cmath>
#include <fstream>
#include <random>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/eval/golden_set.h"
#include "ai/session/testing/ai_session_fixture.h"
#include "ai/session/testing/eval_checkpoints.h"
#include "db/catalog/repo/eval_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/result_store.h"
#include "numerics/bootstrap.h"
#include "numerics/testing/python_reference.h"

namespace tavro::ai::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Descriptor = store::ProducingDescriptor;

// A BERT checkpoint with a tokenizer.json whose ids fit its vocabulary;
// `extra` goes into config.json.

const std::vector<std::pair<std::string, std::string>> kDocs = {
    {"d00", "the quick brown fox"}, {"d01", "a lazy dog sleeps"},   {"d02", "red apples and pears"},
    {"d03", "ships sail the sea"},  {"d04", "rain over the hills"}, {"d05", "an old stone bridge"},
    {"d06", "bright city lights"},  {"d07", "quiet forest paths"},  {"d08", "cold mountain air"},
    {"d09", "small birds singing"}, {"d10", "a long winter night"}, {"d11", "warm bread at dawn"},
};

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class EvalRunsTest : public AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    encoder_ = write_text_model(dir_.path() / "models" / "enc", 41);
    config_->models.local_model_root = dir_.path() / "models";
    config_->gpu.device = -1;
    ASSERT_NO_FATAL_FAILURE(open());
    insert_model("enc-id", encoder_.string(), 1, tenant_a());
  }

  std::vector<float> encode(const std::string& text) const {
    auto v = ai_->encode_query(encoder_.string(), text);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
    return v ? *v : std::vector<float>{};
  }

  // An embedding table of the docs as generation from the source records
  // it, with the encoder's vectors of their texts.
  void write_table(const RequestContext& ctx, const std::string& name, Descriptor descriptor,
                   std::size_t docs = kDocs.size()) {
    db::TenantScope scope(ctx.tenant);
    store::NewResultTable table;
    table.table_name = name;
    table.source_id = "docs";
    table.key_column = "id";
    table.model = encoder_.string();
    std::vector<store::EmbeddingPair> rows;
    for (std::size_t i = 0; i < docs; ++i)
      rows.emplace_back(kDocs[i].first, encode(kDocs[i].second));
    const auto width = static_cast<std::int32_t>(rows.front().second.size());
    store::FinishInputs finish{{store::InputAnchor{"docs", "v1", store::AnchorKind::SourceVersion}},
                               std::move(descriptor),
                               store::materialization_env_host()};
    ASSERT_OK(ai_->store()->write_table(table, width, rows, std::move(finish)));
  }
  Descriptor generated() const {
    return Descriptor{Descriptor::Embedding{
        encoder_.string(), config::ModelTask::TextEmbedding, "docs", {"body"}, "id", 64}};
  }
  void make(const RequestContext& ctx, const std::string& sql) const {
    auto made = ai_->execute_statement(ctx, sql);
    ASSERT_OK(made);
  }
  eval::EmbeddingEvalRequest request(std::string golden, std::uint64_t k,
                                     std::optional<std::string> table = "emb") const {
    eval::EmbeddingEvalRequest r;
    r.source_id = "docs";
    r.golden_source = std::move(golden);
    r.embedding_table = std::move(table);
    r.k = k;
    return r;
  }
  std::vector<std::string> column(const std::string& sql) const {
    return catalog::testing::first_column(*catalog_, sql);
  }

  fs::path encoder_;
};

struct GoldRow {
  std::string query_id, text, relevant;
  std::int32_t grade;
};

// A golden set over the docs: seven queries, some graded 0 or 2, one id
// judged twice, one relevant item that is not in the table.
const std::vector<GoldRow> kGold = {
    {"q1", "quick fox", "d00", 2},
    {"q1", "ignored", "d01", 1},
    {"q2", "apples", "d02", 1},
    {"q2", "", "d02", 0},  // judged twice: relevant, with the later grade as its gain
    {"q3", "sea ships", "d03", 3},
    {"q3", "", "d04", 0},
    {"q3", "", "d05", 1},
    {"q4", "winter night", "d10", 1},
    {"q5", "nothing here", "zz", 1},
    {"q6", "all zero", "d07", 0},
    {"q0", "bread dawn", "d11", 2},
    {"q0", "", "d09", 1},
};

std::string golden_values(const std::string& grade_type) {
  std::string values;
  for (const auto& r : kGold)
    values +=
        fmt::format("{}({}, {}, {}, {}::{})", values.empty() ? "" : ", ", sql_text(r.query_id),
                    sql_text(r.text), sql_text(r.relevant), r.grade, grade_type);
  return values;
}

// The numpy port: cosine distances (float32) over the table's vectors,
// nearest first with ties by id, then the metrics of each query.
constexpr const char* kRetrievalPort = R"(
import json, math, sys
import numpy as np
d = json.load(open(sys.argv[1]))
ids = sorted(d['docs']); M = np.array([d['docs'][i] for i in ids], dtype=np.float32)
k = d['k']; out = []
for q in d['queries']:
    v = np.array(q['vec'], dtype=np.float32)
    dist = (np.float32(1) - (M @ v) / (np.linalg.norm(M, axis=1) * np.linalg.norm(v))).astype(np.float32)
    order = sorted(range(len(ids)), key=lambda i: (float(dist[i]), ids[i]))[:k]
    ranked = [ids[i] for i in order]
    rel = set(i for i, g in q['relevant'] if g > 0)
    grades = {}
    for i, g in q['relevant']: grades[i] = g
    def hits(c): return sum(1 for x in ranked[:c] if x in rel)
    recall = hits(k) / len(rel) if rel else 0.0
    precision = hits(k) / k if k else 0.0
    rr = next((1.0 / (n + 1) for n, x in enumerate(ranked) if x in rel), 0.0)
    dcg = sum(grades.get(x, 0) / math.log2(n + 2) for n, x in enumerate(ranked))
    ideal = sorted((g for _, g in q['relevant']), reverse=True)[:k]
    idcg = sum(g / math.log2(n + 2) for n, g in enumerate(ideal))
    out.append(dict(id=q['id'], recall=recall, precision=precision, rr=rr,
                    ndcg=dcg / idcg if idcg > 0 else 0.0,
                    curve=[hits(c) / len(rel) if rel else 0.0 for c in (1, 3, 5, 10)],
                    distance=float(dist[order[0]]) if order else 0.0))
print(json.dumps(out))
)";

TEST_P(EvalRunsTest, RetrievalMetricsEqualTheNumpyPortAndTheRunIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(write_table(kA, "emb", generated()));
  ASSERT_NO_FATAL_FAILURE(make(kA, "CREATE TABLE gold AS SELECT * FROM (VALUES " +
                                       golden_values("INTEGER") +
                                       ") t(query_id, query_text, relevant_id, relevance_grade)"));
  ASSERT_NO_FATAL_FAILURE(make(kA, "CREATE TABLE gold_big AS SELECT * FROM (VALUES " +
                                       golden_values("BIGINT") +
                                       ") t(query_id, query_text, relevant_id, relevance_grade)"));
  json docs = json::object();
  for (const auto& [id, text] : kDocs) docs[id] = encode(text);
  struct Case {
    std::string golden;
    std::uint64_t k;
    bool graded;  // a grade column of another type reads as grade 1
  };
  for (const Case& c : {Case{"gold", 10, true}, Case{"gold", 5, true}, Case{"gold", 0, true},
                        Case{"gold_big", 4, false}}) {
    SCOPED_TRACE(fmt::format("{} k={}", c.golden, c.k));
    eval::EmbeddingEvalRequest r = request(c.golden, c.k);
    r.cohorts["q2"] = {{"lang", "en"}, {"Batch", "b1"}};
    r.cohorts["q4"] = {};
    r.cohorts["unknown"] = {{"lang", "xx"}};
    auto report = local().eval_embeddings(kA, r);
    ASSERT_OK(report);

    json input = {{"docs", docs}, {"k", c.k}, {"queries", json::array()}};
    std::map<std::string, json> queries;
    for (const auto& g : kGold) {
      auto& q = queries[g.query_id];
      if (q.is_null())
        q = {{"id", g.query_id}, {"vec", encode(g.text)}, {"relevant", json::array()}};
      q["relevant"].push_back({g.relevant, c.graded ? g.grade : 1});
    }
    for (auto& [id, q] : queries) input["queries"].push_back(q);
    const auto want = json::parse(numerics::testing::run_python(kRetrievalPort, input.dump()));
    ASSERT_EQ(report->per_query.size(), want.size());
    double sums[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& got = report->per_query[i];
      const auto& w = want[i];
      SCOPED_TRACE(got.query_id);
      EXPECT_EQ(got.query_id, w["id"]);  // byte order of the ids
      EXPECT_NEAR(got.metrics.recall, w["recall"].get<double>(), 1e-12);
      EXPECT_NEAR(got.metrics.precision, w["precision"].get<double>(), 1e-12);
      EXPECT_NEAR(got.metrics.reciprocal_rank, w["rr"].get<double>(), 1e-12);
      EXPECT_NEAR(got.metrics.ndcg, w["ndcg"].get<double>(), 1e-12);
      EXPECT_NEAR(got.distance, w["distance"].get<double>(), 1e-6);
      ASSERT_EQ(got.recall_curve.size(), 4u);
      for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(got.recall_curve[j].first, eval::kRecallCutoffs[j]);
        EXPECT_NEAR(got.recall_curve[j].second, w["curve"][j].get<double>(), 1e-12);
      }
      if (c.k == 5) {
        EXPECT_EQ(got.recall_curve[3].second, got.recall_curve[2].second);
      }
      if (c.k == 0) {
        EXPECT_EQ(got.metrics, numerics::RetrievalMetrics{});
      }
      sums[0] += w["recall"].get<double>();
      sums[1] += w["precision"].get<double>();
      sums[2] += w["rr"].get<double>();
      sums[3] += w["ndcg"].get<double>();
      EXPECT_EQ(got.cohorts.has_value(), got.query_id == "q2");
    }
    const double n = static_cast<double>(want.size());
    EXPECT_NEAR(report->aggregate.recall, sums[0] / n, 1e-12);
    EXPECT_NEAR(report->aggregate.ndcg, sums[3] / n, 1e-12);

    // The run and its per-query rows, as the caller reads them back.
    const auto where = fmt::format(" FROM eval_runs WHERE run_id = '{}'", report->run_id);
    EXPECT_EQ(column("SELECT eval_type || '|' || model_id || '|' || source_id || '|' || "
                     "golden_source || '|' || k || '|' || status || '|' || tenant_id" +
                     where),
              std::vector<std::string>{fmt::format("embedding|enc-id|docs|{}|{}|completed|{}",
                                                   c.golden, c.k, tenant_a().to_string())});
    const auto metrics = nlohmann::ordered_json::parse(column("SELECT metrics" + where).at(0));
    EXPECT_EQ(metrics.dump(), column("SELECT metrics" + where).at(0));  // compact
    auto rows = local().eval_per_query(kA, report->run_id);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), want.size());
    const auto& q2 = (*rows)[2];
    EXPECT_EQ(q2.query_id, "q2");
    EXPECT_EQ(q2.cohorts, R"({"Batch":"b1","lang":"en"})");
    EXPECT_EQ((*rows)[4].cohorts, "{}");
    std::vector<std::string> per_query_keys;
    const auto q2_metrics = nlohmann::ordered_json::parse(q2.metrics);
    for (auto it = q2_metrics.begin(); it != q2_metrics.end(); ++it)
      per_query_keys.push_back(it.key());
    EXPECT_EQ(per_query_keys, (std::vector<std::string>{"distance", "mrr", "ndcg", "recall@1",
                                                        "recall@10", "recall@3", "recall@5"}));
    EXPECT_TRUE(q2.metrics.starts_with(R"({"distance":)")) << q2.metrics;
    // Another tenant reads none of them.
    auto other = local().eval_per_query(kB, report->run_id);
    ASSERT_OK(other);
    EXPECT_TRUE(other->empty());
  }
  // The run's keys in their fixed order.
  const auto text = column("SELECT metrics FROM eval_runs LIMIT 1").at(0);
  EXPECT_LT(text.find("\"recall_at_k\""), text.find("\"precision_at_k\""));
  EXPECT_LT(text.find("\"precision_at_k\""), text.find("\"mrr\""));
  EXPECT_LT(text.find("\"mrr\""), text.find("\"ndcg\""));
}

TEST_P(EvalRunsTest, ExactAndApproximateAgreeAndTheQueryColumnAndEncoderAreChosen) {
  ASSERT_NO_FATAL_FAILURE(write_table(kA, "emb", generated()));
  ASSERT_NO_FATAL_FAILURE(make(kA, "CREATE TABLE gold AS SELECT * FROM (VALUES " +
                                       golden_values("INTEGER") +
                                       ") t(query_id, query_text, relevant_id, relevance_grade)"));
  auto approximate = local().eval_embeddings(kA, request("gold", 3));
  auto r = request("gold", 3);
  r.method.exact = true;
  auto exact = local().eval_embeddings(kA, r);
  ASSERT_OK(approximate);
  ASSERT_OK(exact);
  ASSERT_EQ(approximate->per_query.size(), exact->per_query.size());
  for (std::size_t i = 0; i < exact->per_query.size(); ++i) {
    EXPECT_EQ(approximate->per_query[i].metrics, exact->per_query[i].metrics);
    // The index stores the vectors its own way: the nearest distance agrees
    // to float rounding.
    EXPECT_NEAR(approximate->per_query[i].distance, exact->per_query[i].distance, 1e-5);
  }
  // Without a named table, the source's newest ready one.
  auto newest = local().eval_embeddings(kA, request("gold", 3, std::nullopt));
  ASSERT_OK(newest);
  EXPECT_EQ(newest->aggregate, exact->aggregate);

  // A propagated table is queried with its source table's encoder.
  Descriptor::GraphPropagation propagation;
  propagation.source_table = "emb";
  propagation.dimensions = 64;
  ASSERT_NO_FATAL_FAILURE(write_table(kA, "emb_prop", Descriptor{propagation}));
  auto propagated = local().eval_embeddings(kA, request("gold", 3, "emb_prop"));
  ASSERT_OK(propagated);
  EXPECT_EQ(propagated->aggregate, exact->aggregate);

  // Vectors no model made have no query encoder.
  ASSERT_NO_FATAL_FAILURE(
      write_table(kA, "emb_stmt", Descriptor{Descriptor::Statement{"SELECT 1"}}));
  auto statement = local().eval_embeddings(kA, request("gold", 3, "emb_stmt"));
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().display(),
            "table `emb_stmt` has no query encoder: its vectors come from `statement`");

  // A query_image column wins over query_text: its bytes go to the image
  // encoder, which this text checkpoint is not.
  ASSERT_NO_FATAL_FAILURE(make(kA,
                               "CREATE TABLE gold_img AS SELECT 'q1' AS query_id, 'fox' AS "
                               "query_text, 'x'::BLOB AS query_image, 'd00' AS relevant_id"));
  auto image = local().eval_embeddings(kA, request("gold_img", 3));
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().display().starts_with("Model error: ")) << image.error().display();
  EXPECT_TRUE(image.error().display().ends_with(": No vision model loaded for image embedding"))
      << image.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM eval_runs"), 4);

  // An empty golden set: zeros and no per-query rows.
  ASSERT_NO_FATAL_FAILURE(
      make(kA, "CREATE TABLE gold_none AS SELECT * FROM tavro.gold WHERE false"));
  auto empty = local().eval_embeddings(kA, request("gold_none", 3));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->per_query.empty());
  EXPECT_EQ(empty->aggregate, numerics::RetrievalMetrics{});
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM _tavro_eval_per_query WHERE eval_run_id = '{}'",
                              empty->run_id)),
            0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM eval_runs WHERE run_id = '{}'", empty->run_id)),
            1);
}

TEST_P(EvalRunsTest, TenantsGoldenRefusalsAndAFailedInsertWriteNothing) {
  ASSERT_NO_FATAL_FAILURE(write_table(kA, "emb", generated()));
  ASSERT_NO_FATAL_FAILURE(make(kA, "CREATE TABLE gold AS SELECT * FROM (VALUES " +
                                       golden_values("INTEGER") +
                                       ") t(query_id, query_text, relevant_id, relevance_grade)"));
  // B sees neither A's table nor A's golden set; its own table of A's
  // model, which is registered only under A, is refused at the record.
  auto b = local().eval_embeddings(kB, request("gold", 3));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), TavroError::Kind::NotFound) << b.error().display();
  ASSERT_NO_FATAL_FAILURE(write_table(kB, "emb_b", generated()));
  ASSERT_NO_FATAL_FAILURE(make(kB, "CREATE TABLE gold_b AS SELECT * FROM (VALUES " +
                                       golden_values("INTEGER") +
                                       ") t(query_id, query_text, relevant_id, relevance_grade)"));
  auto other_gold = local().eval_embeddings(kB, request("gold", 3, "emb_b"));
  ASSERT_FALSE(other_gold);
  EXPECT_EQ(other_gold.error().kind(), TavroError::Kind::QueryEngine)
      << other_gold.error().display();
  EXPECT_NE(other_gold.error().display().find("gold"), std::string::npos);
  auto unregistered = local().eval_embeddings(kB, request("gold_b", 3, "emb_b"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().display(),
            fmt::format("Eval error: Model '{}' not registered in catalog", encoder_.string()));

  // Golden refusals, checked on the schema before any query runs.
  struct Refusal {
    std::string select, text;
  };
  const Refusal refusals[] = {
      {"SELECT 'q' AS query_id, 'x' AS query_text",
       "Golden dataset missing required column 'relevant_id'"},
      {"SELECT 'q' AS query_id, 'd00' AS relevant_id",
       "Golden dataset missing required column 'query_text'"},
      {"SELECT 'q' AS query_id, 'x' AS query_text, [1] AS relevant_id",
       "Golden dataset column 'relevant_id' has type List(Int32), expected Utf8"},
  };
  int n = 0;
  for (const auto& r : refusals) {
    const auto name = fmt::format("bad{}", n++);
    ASSERT_NO_FATAL_FAILURE(make(kA, fmt::format("CREATE TABLE {} AS {}", name, r.select)));
    auto refused = local().eval_embeddings(kA, request(name, 3));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display(), "Eval error: " + r.text);
  }
  // A cut-off wider than any search may ask for, before any query runs.
  auto wide = local().eval_embeddings(kA, request("gold", std::uint64_t{1} << 32));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), TavroError::Kind::Schema) << wide.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM eval_runs"), 0);

  // A failure between the run row and its per-query rows leaves neither.
  catalog::EvalRepo::set_between_inserts_hook([] { return std::optional<std::string>("planted"); });
  auto failed = local().eval_embeddings(kA, request("gold", 3));
  catalog::EvalRepo::set_between_inserts_hook({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM eval_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM _tavro_eval_per_query"), 0);
}

TEST_P(EvalRunsTest, ComparisonsDeltasAndIntervalsAgainstTheFirstTable) {
  ASSERT_NO_FATAL_FAILURE(write_table(kA, "emb", generated()));
  // Fewer docs: a worse table of the same model.
  ASSERT_NO_FATAL_FAILURE(write_table(kA, "emb_small", generated(), 6));
  ASSERT_NO_FATAL_FAILURE(make(kA, "CREATE TABLE gold AS SELECT * FROM (VALUES " +
                                       golden_values("INTEGER") +
                                       ") t(query_id, query_text, relevant_id, relevance_grade)"));
  eval::CompareEvalRequest r;
  r.source_id = "docs";
  r.golden_source = "gold";
  r.k = 3;
  r.embedding_tables = {"emb"};
  auto one = local().eval_compare(kA, r);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().display(), "Eval error: eval_compare requires at least 2 embedding tables");

  r.embedding_tables = {"emb_small", "emb", "emb"};
  auto compared = local().eval_compare(kA, r);
  ASSERT_OK(compared);
  ASSERT_EQ(compared->size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM eval_runs"), 3);
  const auto& first = (*compared)[0];
  EXPECT_FALSE(first.versus_first);
  const auto& second = (*compared)[1];
  ASSERT_TRUE(second.versus_first);
  const auto& a = first.report.aggregate;
  const auto& b = second.report.aggregate;
  const double firsts[] = {a.recall, a.precision, a.reciprocal_rank, a.ndcg};
  const double seconds[] = {b.recall, b.precision, b.reciprocal_rank, b.ndcg};
  for (int i = 0; i < 4; ++i) {
    const auto& d = second.versus_first->deltas[i];
    EXPECT_EQ(d.delta, seconds[i] - firsts[i]) << i;
    EXPECT_EQ(d.relative, firsts[i] == 0 ? 0.0 : d.delta / firsts[i]) << i;
  }
  // The paired comparison's own intervals over the same per-query values.
  std::vector<numerics::QueryMetrics> x, y;
  for (const auto& q : first.report.per_query) x.push_back({q.query_id, q.metrics});
  for (const auto& q : second.report.per_query) y.push_back({q.query_id, q.metrics});
  const auto want = numerics::compare_metric_intervals(x, y);
  ASSERT_TRUE(want);
  ASSERT_TRUE(second.versus_first->tests);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*second.versus_first->tests)[i].p_value, (*want)[i].p_value);
    EXPECT_EQ((*second.versus_first->tests)[i].ci_low, (*want)[i].ci_low);
    EXPECT_EQ((*second.versus_first->tests)[i].ci_high, (*want)[i].ci_high);
  }
  // The first failing table ends the comparison; earlier runs stay.
  r.embedding_tables = {"emb", "missing"};
  auto failing = local().eval_compare(kA, r);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().display(), "result table `missing` not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM eval_runs"), 4);
  // A baseline of 0 gives a relative difference of 0, never infinite.
  ASSERT_NO_FATAL_FAILURE(make(kA,
                               "CREATE TABLE gold_miss AS SELECT 'q1' AS query_id, 'fox' AS "
                               "query_text, 'd11' AS relevant_id"));
  r.golden_source = "gold_miss";
  r.k = 1;
  r.embedding_tables = {"emb_small", "emb"};
  auto zero = local().eval_compare(kA, r);
  ASSERT_OK(zero);
  EXPECT_EQ((*zero)[0].report.aggregate.recall, 0);
  EXPECT_EQ((*zero)[1].versus_first->deltas[0].relative, 0);
}

// Classification: every row gets "pos" (a zero classifier, a bias 9:1);
// the empty row fails the model and is still scored.
TEST_P(EvalRunsTest, ClassificationAndNerModelsAreScoredAgainstGoldenLabels) {
  const auto cls = write_text_model(dir_.path() / "models" / "cls", 13,
                                    R"("id2label": {"0": "neg", "1": "pos"})");
  ASSERT_NO_FATAL_FAILURE(set_classifier_bias(cls, at::tensor({0.0f, std::log(9.0f)})));
  const auto ner = write_text_model(dir_.path() / "models" / "ner", 14,
                                    R"("id2label": {"0": "O", "1": "B-PER", "2": "I-PER"})");
  ASSERT_NO_FATAL_FAILURE(set_classifier_bias(ner, at::tensor({0.0f, 5.0f, 0.0f})));
  insert_model("cls-id", cls.string(), 1, tenant_a());
  insert_model("ner-id", ner.string(), 1, tenant_a());
  const auto csv = data_dir_ / "docs.csv";
  std::ofstream(csv)
      << "id,body\nr1,the quick fox\nr2,a lazy dog\nr3,\nr4,red apples\nr5,cold air\n";
  catalog::SourceConnection connection;
  connection.url = csv.string();
  connection.format = catalog::SourceFormat::Csv;
  ASSERT_OK(local().add_source(kA, "docs", catalog::SourceType::File, connection));

  // r1 appears twice: the later label wins; r9 is in no source row.
  ASSERT_NO_FATAL_FAILURE(make(kA,
                               "CREATE TABLE gold_cls AS SELECT * FROM (VALUES ('r1', 'neg'), "
                               "('r2', 'pos'), ('r3', 'neg'), ('r4', 'neg'), ('r1', 'pos'), "
                               "('r9', 'neg')) t(id, \"gold label\")"));
  eval::InferenceEvalRequest c{cls.string(), "docs",       {"body"},
                               "gold_cls",   "gold label", eval::EvalTask::Classification};
  auto report = local().eval_inference(kA, c);
  ASSERT_OK(report);
  ASSERT_EQ(report->rows.size(), 4u);  // r1 r2 r3 r4
  const auto& m = std::get<numerics::ClassificationMetrics>(report->metrics);
  // Predictions pos pos "" pos against pos pos neg neg.
  EXPECT_DOUBLE_EQ(m.accuracy, 0.5);
  ASSERT_EQ(m.per_class.size(), 2u);
  EXPECT_DOUBLE_EQ(m.per_class.at("pos").precision, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(m.per_class.at("pos").recall, 1.0);
  EXPECT_DOUBLE_EQ(m.per_class.at("neg").f1, 0.0);
  EXPECT_DOUBLE_EQ(m.macro_f1, 0.4);
  const auto& errored = std::get<eval::ClassificationOutcome>(report->rows[2]);
  EXPECT_EQ(errored.row_id, "r3");
  EXPECT_EQ(errored.predicted, "");
  const auto run = column(
      "SELECT eval_type || '|' || model_id || '|' || COALESCE(CAST(k AS TEXT), "
      "'none') || '|' || metrics FROM eval_runs");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_TRUE(run[0].starts_with(
      R"(classification|cls-id|none|{"task":"classification","accuracy":0.5,"f1":0.4,"per_class":{)"))
      << run[0];
  EXPECT_EQ(count("SELECT COUNT(*) FROM _tavro_eval_per_query"), 0);

  // NER: the gold of r1 and r4 is their first predicted span, a span the
  // model does not find and one of another type; r3's row failed and is
  // skipped although it is golden.
  auto predicted =
      ai_->run_inference(kA, ner.string(), config::ModelTask::Ner, "docs", {"body"}, "id");
  ASSERT_OK(predicted);
  std::map<std::string, std::vector<numerics::Entity>> found;
  for (const auto& batch : *predicted) {
    auto ids = eval::column_value_text(batch, "_row_id");
    auto status = eval::column_value_text(batch, "_status");
    auto entities = eval::column_value_text(batch, "entities");
    for (std::size_t i = 0; i < ids->size(); ++i) {
      EXPECT_EQ((*status)[i], (*ids)[i] == "r3" ? "error" : "ok");
      if ((*status)[i] == "ok") found[(*ids)[i]] = *eval::parse_entities_json((*entities)[i]);
    }
  }
  ASSERT_FALSE(found["r1"].empty());
  ASSERT_FALSE(found["r4"].empty());
  std::string spans;
  for (const std::string id : {"r1", "r4"}) {
    const auto& e = found[id].front();
    spans += fmt::format("('{}', 'PER', {}, {}), ('{}', 'PER', 900, 901), ('{}', 'LOC', 0, 1), ",
                         id, e.start, e.end, id, id);
  }
  ASSERT_NO_FATAL_FAILURE(make(kA, "CREATE TABLE gold_ner AS SELECT * FROM (VALUES " + spans +
                                       "('r3', 'PER', 0, 1)) t(id, label, start, \"end\")"));
  eval::InferenceEvalRequest n{ner.string(), "docs",  {"body"},
                               "gold_ner",   "label", eval::EvalTask::Ner};
  auto ner_report = local().eval_inference(kA, n);
  ASSERT_OK(ner_report);
  ASSERT_EQ(ner_report->rows.size(), 2u);
  const auto& e = std::get<numerics::EntityMetrics>(ner_report->metrics);
  const double predicted_total = static_cast<double>(found["r1"].size() + found["r4"].size());
  EXPECT_DOUBLE_EQ(e.precision, 2.0 / predicted_total);
  EXPECT_DOUBLE_EQ(e.recall, 2.0 / 6.0);
  EXPECT_EQ(e.per_type.at("PER").support, 4u);
  EXPECT_EQ(e.per_type.at("LOC").support, 2u);
  EXPECT_EQ(e.per_type.at("LOC").recall, 0.0);
  const auto ner_run = column("SELECT metrics FROM eval_runs WHERE eval_type = 'ner'");
  ASSERT_EQ(ner_run.size(), 1u);
  EXPECT_TRUE(ner_run[0].starts_with(R"({"task":"ner","precision":)")) << ner_run[0];
  EXPECT_NE(ner_run[0].find(R"("support":2})"), std::string::npos) << ner_run[0];

  // An empty golden table is recorded with zeros.
  ASSERT_NO_FATAL_FAILURE(
      make(kA, "CREATE TABLE gold_empty AS SELECT * FROM tavro.gold_cls WHERE false"));
  c.golden_source = "gold_empty";
  auto empty = local().eval_inference(kA, c);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(column("SELECT metrics FROM eval_runs WHERE golden_source = 'gold_empty'"),
            std::vector<std::string>{
                R"({"task":"classification","accuracy":0.0,"f1":0.0,"per_class":{}})"});

  // Golden refusals of the inference contract.
  ASSERT_NO_FATAL_FAILURE(make(kA,
                               "CREATE TABLE gold_str AS SELECT 'r1' AS id, 'PER' AS label, "
                               "'0' AS start, 1 AS \"end\""));
  ASSERT_NO_FATAL_FAILURE(make(kA, "CREATE TABLE gold_nolabel AS SELECT 'r1' AS id"));
  struct Refusal {
    eval::InferenceEvalRequest request;
    std::string text;
  };
  const Refusal refusals[] = {
      {{ner.string(), "docs", {"body"}, "gold_str", "label", eval::EvalTask::Ner},
       "Golden dataset column 'start' has type Utf8, expected an integer type"},
      {{cls.string(),
        "docs",
        {"body"},
        "gold_nolabel",
        "gold label",
        eval::EvalTask::Classification},
       "Golden dataset missing required column 'gold label'"},
  };
  for (const auto& r : refusals) {
    auto refused = local().eval_inference(kA, r.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Eval error: " + r.text);
  }

  // Entities that do not parse name their row; nothing is recorded.
  const auto before = count("SELECT COUNT(*) FROM eval_runs");
  eval::EvalContext bad{*catalog_, ai_->db_session_handle(), tenant_a()};
  bad.store = ai_->store();
  bad.run_inference = [](std::string_view, config::ModelTask, std::string_view,
                         const std::vector<std::string>&,
                         std::string_view) -> Result<std::vector<arrow::RecordBatch>> {
    auto text = [](std::vector<std::string> v) {
      arrow::BinaryBuilder b(arrow::utf8());
      for (const auto& s : v) b.append(s);
      return *b.finish();
    };
    auto schema = arrow::schema({std::make_shared<arrow::Field>("_row_id", arrow::utf8()),
                                 std::make_shared<arrow::Field>("_status", arrow::utf8()),
                                 std::make_shared<arrow::Field>("entities", arrow::utf8())});
    auto batch = arrow::RecordBatch::make(
        schema, {text({"r4", "r1"}), text({"ok", "ok"}), text({"[]", "[{\"label\": 1}"})});
    if (!batch) return std::unexpected(batch.error());
    return std::vector<arrow::RecordBatch>{*batch};
  };
  auto unparsed = eval::evaluate_inference(bad, n);
  ASSERT_FALSE(unparsed);
  EXPECT_TRUE(unparsed.error().display().starts_with(
      "Eval error: NER entities JSON parse failed for row r1: "))
      << unparsed.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM eval_runs"), before);
}

TEST(EntitiesJson, ObjectsAndFiveFieldArraysAreRead) {
  auto both = eval::parse_entities_json(
      R"([{"label":"PER","start":0,"end":3,"text":"Ann","confidence":0.5},["LOC",4,9,"Paris",null]])");
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].label, "PER");
  EXPECT_EQ((*both)[1].end, 9u);
  EXPECT_TRUE(std::isnan((*both)[1].confidence));
  for (const char* bad : {R"({"label":"PER"})", R"([["PER",0,3,"Ann"]])",
                          R"([{"label":"PER","start":-1,"end":3,"text":"","confidence":0}])",
                          R"([{"start":0,"end":3,"text":"","confidence":0}])", "[1]", "[", ""}) {
    EXPECT_FALSE(eval::parse_entities_json(bad)) << bad;
  }
}

INSTANTIATE_TEST_SUITE_P(Both, EvalRunsTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::ai::testing
