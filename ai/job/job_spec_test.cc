#include "ai/job/job_spec.h"

#include <functional>
#include <limits>
#include <span>

#include <gtest/gtest.h>

#include "ai/job/failure_text.h"
#include "ai/job/testing/golden_specs.h"
#include "tests/support/assert_ok.h"

namespace tavro::job {
namespace {

using testing::golden_specs;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The record writes exactly `text`, and `text` reads back as the record.
void expect_round_trip(const JobSpec& spec, const std::string& text, const std::string& what) {
  auto written = spec.to_json();
  ASSERT_OK(written) << what;
  EXPECT_EQ(*written, text) << what;
  auto read = JobSpec::from_json(text);
  ASSERT_TRUE(read) << what << ": " << read.error().display();
  EXPECT_TRUE(*read == spec) << what;
}

TEST(JobSpecTest, EveryKindRoundTripsItsGoldenText) {
  auto specs = golden_specs();
  ASSERT_EQ(specs.size(), kJobKindNames.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].spec.kind(), kJobKindNames[i]);
    expect_round_trip(specs[i].spec, specs[i].text, specs[i].name);
  }
}

// Each enumeration value (and each optional member's null) against the
// golden record of its kind: the record changed one way, the text the other.
TEST(JobSpecTest, EveryEnumerationValueRoundTrips) {
  auto specs = golden_specs();
  auto golden = [&](std::string_view kind) {
    for (const auto& g : specs)
      if (g.name == kind) return g;
    return specs.front();
  };
  auto config = [](JobSpec& s) -> FineTuneConfig& {
    return std::get<FineTune>(s.value).common.config;
  };
  auto predictor = [](JobSpec& s) -> ContextPredictorTrainConfig& {
    return std::get<ContextPredictor>(s.value).predictor_spec;
  };
  auto propagate = [](JobSpec& s) -> PropagateRequest& {
    return std::get<Propagate>(s.value).request;
  };
  auto asof = [](JobSpec& s) -> AsofJoinSpec& { return std::get<AsofJoin>(s.value).spec; };
  struct Case {
    std::string_view kind;
    std::string_view from;
    std::string_view to;
    std::function<void(JobSpec&)> change;
  };
  using EL = EmbeddingLoss::Kind;
  using RL = RegressionLoss::Kind;
  const Case cases[] = {
      {"fine_tune", R"({"triplet":{"margin":0.5}})", R"("co_sent")",
       [&](JobSpec& s) {
         config(s).embedding_loss = EmbeddingLoss{EL::CoSent, 0};
       }},
      {"fine_tune", R"({"triplet":{"margin":0.5}})",
       R"({"multiple_negatives_ranking":{"temperature":0.05}})",
       [&](JobSpec& s) {
         config(s).embedding_loss = EmbeddingLoss{EL::MultipleNegativesRanking, 0.05};
       }},
      {"fine_tune", R"({"triplet":{"margin":0.5}})", R"("angl_e")",
       [&](JobSpec& s) {
         config(s).embedding_loss = EmbeddingLoss{EL::AnglE, 0};
       }},
      {"fine_tune", R"({"triplet":{"margin":0.5}})", R"("cosine_mse")",
       [&](JobSpec& s) {
         config(s).embedding_loss = EmbeddingLoss{EL::CosineMse, 0};
       }},
      {"fine_tune", R"({"beta_nll":{"beta":0.5}})", R"("gaussian_nll")",
       [&](JobSpec& s) {
         config(s).regression_loss = RegressionLoss{RL::GaussianNll, 0};
       }},
      {"fine_tune", R"({"beta_nll":{"beta":0.5}})", R"("crps")",
       [&](JobSpec& s) {
         config(s).regression_loss = RegressionLoss{RL::Crps, 0};
       }},
      {"fine_tune", R"({"beta_nll":{"beta":0.5}})", R"("pinball")",
       [&](JobSpec& s) {
         config(s).regression_loss = RegressionLoss{RL::Pinball, 0};
       }},
      {"fine_tune", R"("classification_loss":"cross_entropy")", R"("classification_loss":null)",
       [&](JobSpec& s) { config(s).classification_loss.reset(); }},
      {"fine_tune", R"({"fraction":0.1})", R"({"steps":100})",
       [&](JobSpec& s) { config(s).warmup = Warmup::of_steps(100); }},
      {"fine_tune", R"("cosine_decay")", R"("linear_decay")",
       [&](JobSpec& s) { config(s).lr_schedule = LrSchedule::LinearDecay; }},
      {"fine_tune", R"("init_lora_weights":"gaussian")", R"("init_lora_weights":"zeros_b")",
       [&](JobSpec& s) { config(s).init_lora_weights = InitLoraWeights::ZerosB; }},
      {"fine_tune", R"("bf16")", R"("f16")",
       [&](JobSpec& s) { config(s).backbone_dtype = BackboneDtype::F16; }},
      {"fine_tune", R"("task":"classification")", R"("task":"audio_embedding")",
       [](JobSpec& s) { std::get<FineTune>(s.value).task = ModelTask::AudioEmbedding; }},
      {"graph_fine_tune", R"({"source":{"source":"edges","src_column":"a","dst_column":"b"}})",
       R"({"table":"edges"})",
       [](JobSpec& s) {
         std::get<GraphFineTune>(s.value).sources.edges = GraphEdgeTable{"edges"};
       }},
      {"graph_fine_tune", R"("Similarity")", R"("Declared")",
       [](JobSpec& s) {
         std::get<GraphFineTune>(s.value).sources.provenance = EdgeProvenance::Declared;
       }},
      {"context_predictor", R"("AttnCnp")", R"("Tnp")",
       [&](JobSpec& s) { predictor(s).architecture = ContextPredictorArchitecture::Tnp; }},
      {"context_predictor", R"({"Nll":{"beta":0.5}})", R"("Crps")",
       [&](JobSpec& s) {
         predictor(s).head = GaussianHead{GaussianObjective{GaussianObjective::Kind::Crps, 0}};
       }},
      {"context_predictor", R"({"Gaussian":{"objective":{"Nll":{"beta":0.5}}}})",
       R"({"Quantile":{"levels":[0.1,0.9]}})",
       [&](JobSpec& s) {
         predictor(s).head = QuantileHead{{0.1, 0.9}};
       }},
      {"context_predictor", R"("embedding_table":null)", R"("embedding_table":"emb")",
       [&](JobSpec& s) { predictor(s).embedding_table = "emb"; }},
      {"neighbor_graph", R"("embedding_table":"emb")", R"("embedding_table":null)",
       [](JobSpec& s) { std::get<NeighborGraph>(s.value).embedding_table.reset(); }},
      {"neighbor_graph", R"("min_similarity":0.8)", R"("min_similarity":null)",
       [](JobSpec& s) { std::get<NeighborGraph>(s.value).params.min_similarity.reset(); }},
      {"propagate", R"({"WeightedSum":{"weights":[0.5,0.25]}})", R"("Final")",
       [&](JobSpec& s) { propagate(s).output = PropagationOutput{}; }},
      {"propagate", R"({"WeightedSum":{"weights":[0.5,0.25]}})", R"("JumpingKnowledge")",
       [&](JobSpec& s) {
         propagate(s).output = PropagationOutput{PropagationOutput::Kind::JumpingKnowledge, {}};
       }},
      {"propagate", R"("Undirected")", R"("Out")",
       [&](JobSpec& s) { propagate(s).direction = EdgeDirection::Out; }},
      {"propagate", R"("DegreeNormalized")", R"("Uniform")",
       [&](JobSpec& s) { propagate(s).weighting = EdgeWeighting::Uniform; }},
      {"propagate", R"("cache":"use")", R"("cache":"bypass")",
       [](JobSpec& s) { std::get<Propagate>(s.value).cache = CachePolicy::Bypass; }},
      {"asof_join", R"("Nearest")", R"("Backward")",
       [&](JobSpec& s) { asof(s).direction = AsofDirection::Backward; }},
      {"asof_join", R"("Nearest")", R"("Forward")",
       [&](JobSpec& s) { asof(s).direction = AsofDirection::Forward; }},
      {"asof_join", R"("Exclusive")", R"("Inclusive")",
       [&](JobSpec& s) { asof(s).boundary = AsofBoundary::Inclusive; }},
      {"asof_join", R"({"Steps":-2})", R"({"Duration":9223372036854775807})",
       [&](JobSpec& s) {
         asof(s).tolerance = AsofTolerance{AsofTolerance::Kind::Duration, INT64_MAX};
       }},
      {"asof_join", R"("tolerance":{"Steps":-2})", R"("tolerance":null)",
       [&](JobSpec& s) { asof(s).tolerance.reset(); }},
      {"asof_join", R"({"ByColumnDesc":"seq"})", R"("Error")",
       [&](JobSpec& s) { asof(s).tie_break = AsofTieBreak{}; }},
      {"lexical_index", R"("raw")", R"("english")",
       [](JobSpec& s) {
         std::get<LexicalIndex>(s.value).params.analyzer = LexicalAnalyzer::English;
       }},
      {"embedding", R"("image")", R"("audio")",
       [](JobSpec& s) { std::get<EmbeddingRequest>(s.value).modality = Modality::Audio; }},
      {"embedding", R"("image")", R"("text")",
       [](JobSpec& s) { std::get<EmbeddingRequest>(s.value).modality = Modality::Text; }},
      {"embedding", R"("dimensions":null)", R"("dimensions":256)",
       [](JobSpec& s) { std::get<EmbeddingRequest>(s.value).dimensions = 256; }},
      {"infer", R"("task":"ner")", R"("task":"regression")",
       [](JobSpec& s) { std::get<Infer>(s.value).task = ModelTask::Regression; }},
  };
  for (const auto& c : cases) {
    auto g = golden(c.kind);
    c.change(g.spec);
    expect_round_trip(g.spec, replaced(g.text, c.from, c.to), std::string(c.to));
  }
}

TEST(JobSpecTest, FloatsAreWrittenInTheirShortestPlacedForm) {
  auto g = golden_specs()[5];  // graph_structure
  auto& weights = std::get<GraphStructure>(g.spec.value).request.weights;
  weights = {1e15, 1e16, 0.00001, 0.000001, 0.1, 3, 2.5e20, 1.5e-7, -0.0, 0.0, -1.25, 123.456};
  expect_round_trip(g.spec,
                    replaced(g.text, "[1.0,0.5]",
                             "[1000000000000000.0,1e+16,0.00001,1e-6,0.1,3.0,2.5e+20,1.5e-7,-0.0,"
                             "0.0,-1.25,123.456]"),
                    "weights");
  // A 32-bit float is written from its own shortest digits, not the widened ones.
  auto n = golden_specs()[3];
  std::get<NeighborGraph>(n.spec.value).params.min_similarity = 0.3f;
  auto text = n.spec.to_json();
  ASSERT_OK(text);
  EXPECT_NE(text->find(R"("min_similarity":0.3,)"), std::string::npos) << *text;
}

// Texts the writer never produces that read as a golden record.
TEST(JobSpecTest, ReadsWhatTheWriterLeavesOut) {
  auto specs = golden_specs();
  struct Case {
    std::size_t golden;
    std::string text;
    std::function<void(JobSpec&)> change;
  };
  const std::string minimal_config(testing::kMinimalConfigInput);
  const Case cases[] = {
      // "kind" anywhere among the members.
      {7,
       R"({"source_id":"docs","params":{"columns":["body"],"key_column":"id","analyzer":"raw"},)"
       R"("kind":"lexical_index"})",
       nullptr},
      // An optional member absent reads as null.
      {3,
       R"({"kind":"neighbor_graph","source_id":"s","params":{"k":5,"min_similarity":0.8,)"
       R"("mutual":true,"self_exclude":false,"exact":true,"exact_max_rows":100,)"
       R"("resolve_keys":false},"cache":"bypass"})",
       [](JobSpec& s) { std::get<NeighborGraph>(s.value).embedding_table.reset(); }},
      // Empty params take every default.
      {3,
       R"({"kind":"neighbor_graph","source_id":"s","embedding_table":"emb","params":{},)"
       R"("cache":"bypass"})",
       [](JobSpec& s) { std::get<NeighborGraph>(s.value).params = BuildNeighborGraph{}; }},
      // ... and so does the empty array form.
      {3,
       R"({"kind":"neighbor_graph","source_id":"s","embedding_table":"emb","params":[],)"
       R"("cache":"bypass"})",
       [](JobSpec& s) { std::get<NeighborGraph>(s.value).params = BuildNeighborGraph{}; }},
      // The positional form of a whole job.
      {9, R"(["infer","docs","remote:e5","ner",["body"],"id","bypass"])", nullptr},
      // A unit value written as a one-member object.
      {9,
       R"({"kind":"infer","source_id":"docs","model_id":"remote:e5","task":"ner",)"
       R"("content_columns":["body"],"key_column":"id","cache":{"bypass":null}})",
       nullptr},
      // Training settings with only what is required.
      {1,
       R"({"kind":"graph_fine_tune","sources":{"node_source":"nodes","id_column":"id",)"
       R"("text_column":"text","edges":{"source":{"source":"edges","src_column":"a",)"
       R"("dst_column":"b"}},"provenance":"Similarity"},"sample_config":[5,2,1,0.5,3,1,2,9],)"
       R"("common":{"base_model":"m","config":)" +
           minimal_config + "}}",
       nullptr},
      // Registered edges with only the three required members.
      {5,
       replaced(specs[5].text,
                R"("dst_column":"b","type_column":"t","weight_column":null,"as_of_column":"ts")",
                R"("dst_column":"b")"),
       [](JobSpec& s) {
         auto& e =
             std::get<RegisteredEdges>(std::get<GraphStructure>(s.value).request.edge_source.value);
         e.type_column.reset();
         e.as_of_column.reset();
       }},
      // Surrounding whitespace.
      {7, " \t\r\n" + specs[7].text + "\n ", nullptr},
  };
  for (const auto& c : cases) {
    JobSpec want = specs[c.golden].spec;
    if (c.change) c.change(want);
    auto read = JobSpec::from_json(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().display();
    EXPECT_TRUE(*read == want) << c.text;
  }
  // The minimal configuration writes back with every default.
  auto g = specs[1];
  auto written = JobSpec::from_json(R"({"kind":"graph_fine_tune","sources":{"node_source":"nodes",)"
                                    R"("id_column":"id","text_column":"text","edges":{"source":)"
                                    R"({"source":"edges","src_column":"a","dst_column":"b"}},)"
                                    R"("provenance":"Similarity"},"sample_config":[5,2,1,0.5,3,)"
                                    R"(1,2,9],"common":{"base_model":"m","config":)" +
                                    minimal_config + "}}");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->to_json().value(), g.text);
}

struct Refusal {
  std::string text;
  std::string message;
  std::string path;
};

void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto r = JobSpec::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

// The golden text of `kind` with one piece replaced.
std::string golden_with(std::size_t golden, std::string_view from, std::string_view to) {
  return replaced(golden_specs()[golden].text, from, to);
}

TEST(JobSpecTest, RefusesEnvelopeFaults) {
  const std::string lexical = golden_specs()[7].text;
  const Refusal cases[] = {
      {R"({"source_id":"s"})", "missing field `kind`", ""},
      {R"({"kind":"lexical_index","kind":"lexical_index"})", "duplicate field `kind`", ""},
      {R"({"kind":"Fine_Tune"})",
       "unknown variant `Fine_Tune`, expected one of `fine_tune`, `graph_fine_tune`, "
       "`context_predictor`, `neighbor_graph`, `propagate`, `graph_structure`, `asof_join`, "
       "`lexical_index`, `embedding`, `infer`",
       ""},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier", ""},
      {R"("infer")", "invalid type: string \"infer\", expected internally tagged enum JobSpec", ""},
      {golden_with(7, R"("source_id":"docs")", R"("source_id":"docs","extra":1)"),
       "unknown field `extra`, expected `source_id` or `params`", ""},
      {golden_with(7, R"("source_id":"docs")", R"("source_id":"docs","source_id":"x")"),
       "duplicate field `source_id`", ""},
      {golden_with(7, R"("source_id":"docs",)", ""), "missing field `source_id`", ""},
      {R"(["infer","docs","m"])",
       "invalid length 2, expected struct variant JobSpec::Infer with 6 elements", ""},
      {lexical + " x", "trailing characters", ""},
      {lexical + lexical, "trailing characters", ""},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded", ""},
      // A number beyond f64 never reaches a record as infinity.
      {golden_with(3, "0.8", "1e400"), "number overflow parsing '1e400'", ""},
  };
  expect_refusals(cases);
  // Syntax faults keep the parser's own text with its position.
  const std::string syntax[] = {"", "{", R"({"kind":NaN})", R"({"kind":"infer",})", "\"\xff\""};
  for (const auto& bad : syntax) {
    auto r = JobSpec::from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("parse error"), std::string::npos)
        << bad << ": " << r.error().message;
  }
}

TEST(JobSpecTest, RefusesValueFaultsWithTheirPath) {
  const Refusal cases[] = {
      {golden_with(3, R"("k":5)", R"("k":"5")"), "invalid type: string \"5\", expected u64",
       "params.k"},
      {golden_with(3, R"("k":5)", R"("k":-5)"), "invalid value: integer `-5`, expected u64",
       "params.k"},
      {golden_with(3, R"("k":5)", R"("k":5.5)"), "invalid type: floating point `5.5`, expected u64",
       "params.k"},
      {golden_with(3, R"("k":5)", R"("k":18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64", "params.k"},
      {golden_with(3, R"("min_similarity":0.8)", R"("min_similarity":1e39)"),
       "invalid value: floating point "
       "`1000000000000000000000000000000000000000.0`, expected a finite f32",
       "params.min_similarity"},
      {golden_with(3, R"("mutual":true)", R"("mutual":1)"),
       "invalid type: integer `1`, expected a boolean", "params.mutual"},
      {golden_with(3, R"("exact":true)", R"("exact":true,"exact":true)"), "duplicate field `exact`",
       "params"},
      {golden_with(3, R"("cache":"bypass")", R"("cache":"reuse")"),
       "unknown variant `reuse`, expected `use` or `bypass`", "cache"},
      {golden_with(0, R"("world_size":2)", R"("world_size":4294967296)"),
       "invalid value: integer `4294967296`, expected u32", "common.world_size"},
      {golden_with(0, R"("learning_rate":0.0002)", R"("learning_rate":null)"),
       "invalid type: unit value, expected f64", "common.config.learning_rate"},
      {golden_with(0, R"("quantile_levels":[0.1,0.5,0.9])", R"("quantile_levels":[0.1,null])"),
       "invalid type: unit value, expected f64", "common.config.quantile_levels[1]"},
      {golden_with(0, R"("quantile_levels":[0.1,0.5,0.9])", R"("quantile_levels":null)"),
       "invalid type: unit value, expected a sequence", "common.config.quantile_levels"},
      {golden_with(0, R"("lr_schedule":"cosine_decay",)", ""), "missing field `lr_schedule`",
       "common.config"},
      {golden_with(0, R"("warmup":{"fraction":0.1},)", ""), "missing field `warmup`",
       "common.config"},
      {golden_with(0, R"({"fraction":0.1})", R"("steps")"),
       "invalid type: unit variant, expected newtype variant", "common.config.warmup"},
      {golden_with(0, R"({"fraction":0.1})", R"({"fraction":0.1,"steps":3})"),
       "invalid value: map, expected map with a single key", "common.config.warmup"},
      {golden_with(0, R"({"triplet":{"margin":0.5}})", R"({"triplet":{}})"),
       "missing field `margin`", "common.config.embedding_loss.triplet"},
      {golden_with(0, R"({"mine":true,"k":5,"exclude_hops":2,"refresh_every":3})",
                   R"({"mine":true})"),
       "missing field `k`", "common.config.hard_negatives"},
      {golden_with(0, R"("hard_negatives":{"mine":true,"k":5,"exclude_hops":2,"refresh_every":3})",
                   R"("hard_negatives":null)"),
       "invalid type: unit value, expected struct HardNegativeConfig",
       "common.config.hard_negatives"},
      {golden_with(0, R"({"key":2,"query":4})", R"({"key":2,"key":4})"), "duplicate field `key`",
       "common.config.rank_pattern"},
      {golden_with(0, R"("seed":7,)", R"("seed":7,"sed":8,)"),
       "unknown field `sed`, expected one of `lora_rank`, `lora_alpha`, `lora_dropout`, "
       "`learning_rate`, `epochs`, `batch_size`, `max_seq_length`, `embedding_loss`, "
       "`classification_loss`, `regression_loss`, `quantile_levels`, "
       "`gradient_accumulation_steps`, `validation_fraction`, `early_stopping_patience`, "
       "`warmup`, `lr_schedule`, `early_stopping_metric`, `target_modules`, "
       "`layers_to_transform`, `use_rslora`, `rank_pattern`, `init_lora_weights`, "
       "`backbone_dtype`, `weight_decay`, `max_grad_norm`, `cached`, `hard_negatives`, "
       "`matryoshka_dims`, `seed`, `keep_last_n_checkpoints`",
       "common.config"},
      {golden_with(0, R"("task":"classification")", R"("task":"Classification")"),
       "unknown model task 'Classification'; expected one of: text_embedding, image_embedding, "
       "audio_embedding, classification, ner, regression",
       "task"},
      {golden_with(4, R"({"NeighborGraph":{"table_name":"g"}})", R"("NeighborGraph")"),
       "invalid type: unit variant, expected struct variant", "request.edge_source"},
      {golden_with(4, R"({"WeightedSum":{"weights":[0.5,0.25]}})", R"("WeightedSum")"),
       "invalid type: unit variant, expected struct variant", "request.output"},
      {golden_with(4, R"("Undirected")", R"("undirected")"),
       "unknown variant `undirected`, expected one of `Out`, `In`, `Undirected`",
       "request.direction"},
      {golden_with(5, R"("source_id":"e",)", R"("source_id":"e","color":"red",)"),
       "unknown field `color`, expected one of `source_id`, `src_column`, `dst_column`, "
       "`type_column`, `weight_column`, `as_of_column`",
       "request.edge_source.Registered"},
      {golden_with(6, R"({"ByColumnDesc":"seq"})", R"("ByColumnDesc")"),
       "invalid type: unit variant, expected newtype variant", "spec.tie_break"},
      {golden_with(6, R"({"Steps":-2})", R"({"Steps":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64", "spec.tolerance.Steps"},
      {golden_with(2, R"("Nll":{"beta":0.5})", R"("Crps":{"beta":0.5})"),
       "invalid type: map, expected unit", "predictor_spec.head.Gaussian.objective.Crps"},
  };
  expect_refusals(cases);
}

TEST(JobSpecTest, WriterRefusesNonFiniteFloats) {
  auto specs = golden_specs();
  struct Case {
    std::size_t golden;
    std::function<void(JobSpec&)> change;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, [&](JobSpec& s) { std::get<FineTune>(s.value).common.config.learning_rate = nan; },
       "common.config.learning_rate must be finite, got NaN"},
      {0, [&](JobSpec& s) { std::get<FineTune>(s.value).common.config.max_grad_norm = -inf; },
       "common.config.max_grad_norm must be finite, got -inf"},
      {0,
       [&](JobSpec& s) {
         std::get<FineTune>(s.value).common.config.embedding_loss->parameter = inf;
       },
       "common.config.embedding_loss.triplet.margin must be finite, got inf"},
      {5, [&](JobSpec& s) { std::get<GraphStructure>(s.value).request.weights[1] = nan; },
       "request.weights[1] must be finite, got NaN"},
      {3,
       [&](JobSpec& s) {
         std::get<NeighborGraph>(s.value).params.min_similarity =
             std::numeric_limits<float>::quiet_NaN();
       },
       "params.min_similarity must be finite, got NaN"},
      {1,
       [&](JobSpec& s) {
         std::get<GraphFineTune>(s.value).sample_config.return_p = inf;
         std::get<GraphFineTune>(s.value).common.config.lora_alpha = nan;
       },
       "sample_config.return_p must be finite, got inf"},
  };
  for (const auto& c : cases) {
    JobSpec s = specs[c.golden].spec;
    c.change(s);
    auto r = s.to_json();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), TavroError::Kind::Config);
    EXPECT_EQ(r.error().display(), "Configuration error: " + c.text);
  }
}

TEST(JobSpecTest, KindTrainingAndComputeParts) {
  for (const auto& g : golden_specs()) {
    auto training = g.spec.training_spec();
    auto compute = g.spec.compute_spec();
    bool trains =
        g.name == "fine_tune" || g.name == "graph_fine_tune" || g.name == "context_predictor";
    EXPECT_EQ(training.has_value(), trains) << g.name;
    EXPECT_EQ(compute.has_value(), !trains) << g.name;
    if (training) {
      EXPECT_EQ(training->kind(), g.name);
      EXPECT_TRUE(JobSpec::of(*training) == g.spec) << g.name;
    }
    if (compute) {
      EXPECT_EQ(compute->kind(), g.name);
      EXPECT_TRUE(JobSpec::of(*compute) == g.spec) << g.name;
    }
  }
}

TEST(JobSpecTest, ComputeModelSourceIsCanonical) {
  auto embedding = [](std::string model) {
    return ComputeSpec{EmbeddingRequest{
        "s", std::move(model), {"c"}, "id", Modality::Text, std::nullopt, CachePolicy::Use}};
  };
  auto infer = [](std::string model) {
    return ComputeSpec{Infer{"s", std::move(model), ModelTask::Ner, {"c"}, "id", CachePolicy::Use}};
  };
  EXPECT_EQ(embedding("hf://org/m").model_source(), "org/m");
  EXPECT_EQ(embedding("org/m").model_source(), "org/m");
  EXPECT_EQ(embedding("local:/srv/m").model_source(), "/srv/m");
  EXPECT_EQ(infer("remote:e5").model_source(), "remote:e5");
  EXPECT_EQ(infer("file:///srv/m").model_source(), "/srv/m");
  for (std::size_t i : {3u, 4u, 5u, 6u, 7u})
    EXPECT_EQ(golden_specs()[i].spec.compute_spec()->model_source(), std::nullopt) << i;
}

TEST(JobSpecTest, FailureTextLeavesCancellationOut) {
  EXPECT_EQ(job_failure_text(TavroError::JobCancelled{"j"}), std::nullopt);
  auto superseded = TavroError(TavroError::JobAttemptSuperseded{"j"});
  EXPECT_EQ(job_failure_text(superseded), superseded.display());
  EXPECT_EQ(job_failure_text(TavroError::config("bad")), "Configuration error: bad");
}

}  // namespace
}  // namespace tavro::job
