#include <functional>

#include <gtest/gtest.h>

#include "google/rpc/status.pb.h"
#include "tavro/v1/error/error_detail.pb.h"
#include "wire/convert/job_records.h"
#include "wire/convert/testing/refusal.h"

namespace tavro::wire {
namespace {

namespace pp = v1::pipeline;
namespace pt = v1::training;

using testing::refusal;

// A table of requests, each changed from a valid one, with the refusal it
// must get ("" when it passes).
template <typename Request>
struct Edit {
  const char* what;
  std::function<void(Request&)> edit;
  std::string refusal;
};

template <typename Request, typename Convert>
void expect_refusals(const Request& valid, Convert convert,
                     const std::vector<Edit<Request>>& edits) {
  for (const auto& e : edits) {
    Request r = valid;
    e.edit(r);
    EXPECT_EQ(refusal(convert(r)), e.refusal) << e.what;
  }
}

pp::PropagateEmbeddingsRequest propagate_request() {
  pp::PropagateEmbeddingsRequest r;
  r.set_source_id("docs");
  r.set_edge_graph_table("graph");
  return r;
}

TEST(ComputeRequests, PropagationRefusalsInOrder) {
  using R = pp::PropagateEmbeddingsRequest;
  expect_refusals<R>(
      propagate_request(), propagate_from_wire,
      {{"valid", [](R&) {}, ""},
       {"no source, bad cache",
        [](R& r) {
          r.clear_source_id();
          r.set_cache(static_cast<v1::CachePolicy>(5));
        },
        "source_id is required"},
       {"bad cache before the graph",
        [](R& r) {
          r.set_cache(static_cast<v1::CachePolicy>(3));
          r.clear_graph();
        },
        "unknown cache policy"},
       {"no graph", [](R& r) { r.clear_graph(); },
        "a graph is required: edge_graph_table or edge_source"},
       {"empty table", [](R& r) { r.set_edge_graph_table(""); }, "edge_graph_table is empty"},
       {"empty edge source with columns",
        [](R& r) {
          r.mutable_edge_source()->set_src_column("a");
          r.mutable_edge_source()->set_dst_column("b");
        },
        "edge_source is empty"},
       {"final with a weight", [](R& r) { r.add_hop_weights(1.0); },
        "hop_weights is only read under PROPAGATION_OUTPUT_WEIGHTED_SUM"},
       {"jumping knowledge with a weight",
        [](R& r) {
          r.set_output(pp::PROPAGATION_OUTPUT_JUMPING_KNOWLEDGE);
          r.add_hop_weights(1.0);
        },
        "hop_weights is only read under PROPAGATION_OUTPUT_WEIGHTED_SUM"},
       {"weighted sum without weights",
        [](R& r) { r.set_output(pp::PROPAGATION_OUTPUT_WEIGHTED_SUM); }, ""},
       {"output 4", [](R& r) { r.set_output(static_cast<pp::PropagationOutput>(4)); },
        "unknown propagation output"},
       {"direction 4", [](R& r) { r.set_direction(static_cast<v1::EdgeDirection>(4)); },
        "unknown edge direction"},
       {"negative direction", [](R& r) { r.set_direction(static_cast<v1::EdgeDirection>(-1)); },
        "unknown edge direction"},
       {"weighting 4", [](R& r) { r.set_weighting(static_cast<pp::EdgeWeighting>(4)); },
        "unknown propagation weighting"}});
}

TEST(ComputeRequests, PropagationDefaultsAndOverrides) {
  auto plain = propagate_from_wire(propagate_request());
  ASSERT_TRUE(plain.has_value());
  const auto& q = plain->request;
  EXPECT_EQ(q.source_id, "docs");
  EXPECT_EQ(q.edge_source, job::EdgeSourceRef{job::NeighborGraphEdges{"graph"}});
  EXPECT_EQ(q.embedding_table, std::nullopt);
  EXPECT_EQ(q.hops, 2u);
  EXPECT_EQ(q.hop_cap, 3u);
  EXPECT_EQ(q.alpha, 0.1);
  EXPECT_EQ(q.direction, job::EdgeDirection::Out);
  EXPECT_EQ(q.weighting, job::EdgeWeighting::DegreeNormalized);
  EXPECT_EQ(q.output.kind, job::PropagationOutput::Kind::Final);
  EXPECT_EQ(plain->cache, job::CachePolicy::Bypass);

  auto r = propagate_request();
  auto* source = r.mutable_edge_source();
  source->set_edge_source("edges");
  source->set_weight_column("");
  r.set_embedding_table("");
  r.set_hops(0);
  r.set_alpha(0.5);
  r.set_direction(v1::EDGE_DIRECTION_IN);
  r.set_weighting(pp::EDGE_WEIGHTING_UNIFORM);
  r.set_output(pp::PROPAGATION_OUTPUT_WEIGHTED_SUM);
  r.add_hop_weights(0.25);
  r.add_hop_weights(0.75);
  r.set_cache(v1::CACHE_POLICY_USE);
  auto set = propagate_from_wire(r);
  ASSERT_TRUE(set.has_value());
  const auto& s = set->request;
  // Column names default; a present empty weight column stays present.
  EXPECT_EQ(s.edge_source, (job::EdgeSourceRef{job::RegisteredEdges{
                               "edges", "src", "dst", std::nullopt, std::string(), std::nullopt}}));
  EXPECT_EQ(s.embedding_table, std::string());
  EXPECT_EQ(s.hops, 0u);
  EXPECT_EQ(s.alpha, 0.5);
  EXPECT_EQ(s.direction, job::EdgeDirection::In);
  EXPECT_EQ(s.weighting, job::EdgeWeighting::Uniform);
  EXPECT_EQ(s.output.kind, job::PropagationOutput::Kind::WeightedSum);
  EXPECT_EQ(s.output.weights, (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(set->cache, job::CachePolicy::Use);
}

TEST(ComputeRequests, StructureDefaultsDifferFromPropagation) {
  pp::GenerateStructureEmbeddingsRequest r;
  r.set_source_id("docs");
  r.set_edge_graph_table("graph");
  auto plain = structure_from_wire(r);
  ASSERT_TRUE(plain.has_value());
  const auto& q = plain->request;
  EXPECT_EQ(q.direction, job::EdgeDirection::Undirected);
  EXPECT_EQ(q.weighting, job::EdgeWeighting::Uniform);
  EXPECT_EQ(q.dimensions, 256u);
  EXPECT_EQ(q.weights, (std::vector<double>{0.0, 0.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(q.beta, 0.0);
  EXPECT_EQ(q.sparsity, 3.0);
  EXPECT_EQ(q.seed, 0u);
  EXPECT_EQ(q.hop_cap, 8u);
  EXPECT_EQ(q.key_column, std::nullopt);

  r.set_direction(v1::EDGE_DIRECTION_OUT);
  r.set_weighting(pp::EDGE_WEIGHTING_UNSPECIFIED);
  r.set_key_column("");
  r.set_dimensions(0);
  r.add_weights(2.0);
  r.set_beta(0.5);
  r.set_sparsity(1.0);
  r.set_seed(9);
  auto set = structure_from_wire(r);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->request.direction, job::EdgeDirection::Out);
  EXPECT_EQ(set->request.weighting, job::EdgeWeighting::Uniform);
  EXPECT_EQ(set->request.key_column, std::string());
  EXPECT_EQ(set->request.dimensions, 0u);
  EXPECT_EQ(set->request.weights, std::vector<double>{2.0});
  EXPECT_EQ(set->request.beta, 0.5);
  EXPECT_EQ(set->request.sparsity, 1.0);
  EXPECT_EQ(set->request.seed, 9u);
  r.set_weighting(pp::EDGE_WEIGHTING_DEGREE_NORMALIZED);
  EXPECT_EQ(structure_from_wire(r)->request.weighting, job::EdgeWeighting::DegreeNormalized);
  r.set_weighting(static_cast<pp::EdgeWeighting>(4));
  EXPECT_EQ(refusal(structure_from_wire(r)), "unknown propagation weighting");
}

pp::AsofJoinRequest asof_request() {
  pp::AsofJoinRequest r;
  r.set_spine("spine");
  r.set_facts("facts");
  r.mutable_left()->set_time("t");
  r.mutable_left()->add_by("id");
  r.mutable_right()->set_time("ts");
  return r;
}

TEST(ComputeRequests, AsofJoinRefusalsInOrder) {
  using R = pp::AsofJoinRequest;
  expect_refusals<R>(
      asof_request(), asof_join_from_wire,
      {{"valid", [](R&) {}, ""},
       {"no spine, no facts",
        [](R& r) {
          r.clear_spine();
          r.clear_facts();
        },
        "spine is required"},
       {"no facts", [](R& r) { r.clear_facts(); }, "facts is required"},
       {"no keys at all",
        [](R& r) {
          r.clear_left();
          r.clear_right();
        },
        "left key is required"},
       {"no right key", [](R& r) { r.clear_right(); }, "right key is required"},
       {"left time empty", [](R& r) { r.mutable_left()->clear_time(); },
        "left temporal key `time` is required"},
       {"direction 4", [](R& r) { r.set_direction(static_cast<pp::AsofDirection>(4)); },
        "unknown asof direction"},
       {"boundary 3", [](R& r) { r.set_boundary(static_cast<pp::AsofBoundary>(3)); },
        "unknown asof boundary"},
       {"boundary -1", [](R& r) { r.set_boundary(static_cast<pp::AsofBoundary>(-1)); },
        "unknown asof boundary"},
       {"a tolerance beyond the signed range",
        [](R& r) { r.mutable_tolerance()->set_steps(std::uint64_t{1} << 63); },
        "asof tolerance 9223372036854775808 is out of range"}});
}

TEST(ComputeRequests, AsofJoinFields) {
  auto plain = asof_join_from_wire(asof_request());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->spine, "spine");
  EXPECT_EQ(plain->facts, "facts");
  EXPECT_EQ(plain->spec.left, (job::AsofKey{{"id"}, "t"}));
  EXPECT_EQ(plain->spec.right, (job::AsofKey{{}, "ts"}));
  EXPECT_EQ(plain->spec.direction, job::AsofDirection::Backward);
  EXPECT_EQ(plain->spec.boundary, job::AsofBoundary::Inclusive);
  EXPECT_EQ(plain->spec.tolerance, std::nullopt);
  EXPECT_EQ(plain->spec.tie_break.kind, job::AsofTieBreak::Kind::Error);

  auto r = asof_request();
  r.mutable_tolerance();  // present, no limit: no tolerance
  r.set_tie_break_column("");
  auto empty = asof_join_from_wire(r);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->spec.tolerance, std::nullopt);
  EXPECT_EQ(empty->spec.tie_break.kind, job::AsofTieBreak::Kind::Error);

  r.mutable_tolerance()->set_duration(60);
  r.set_tie_break_column("rev");
  r.set_direction(pp::ASOF_DIRECTION_NEAREST);
  r.set_boundary(pp::ASOF_BOUNDARY_EXCLUSIVE);
  r.add_project("v");
  auto set = asof_join_from_wire(r);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->spec.tolerance, (job::AsofTolerance{job::AsofTolerance::Kind::Duration, 60}));
  EXPECT_EQ(set->spec.tie_break, (job::AsofTieBreak{job::AsofTieBreak::Kind::ByColumnDesc, "rev"}));
  EXPECT_EQ(set->spec.direction, job::AsofDirection::Nearest);
  EXPECT_EQ(set->spec.boundary, job::AsofBoundary::Exclusive);
  EXPECT_EQ(set->spec.project, std::vector<std::string>{"v"});
  r.mutable_tolerance()->set_steps(3);
  EXPECT_EQ(asof_join_from_wire(r)->spec.tolerance,
            (job::AsofTolerance{job::AsofTolerance::Kind::Steps, 3}));
}

TEST(ComputeRequests, NeighborGraphAndLexicalIndex) {
  pp::BuildNeighborGraphRequest g;
  EXPECT_EQ(refusal(neighbor_graph_from_wire(g)), "source_id is required");
  g.set_source_id("docs");
  g.set_cache(static_cast<v1::CachePolicy>(3));
  EXPECT_EQ(refusal(neighbor_graph_from_wire(g)), "unknown cache policy");
  g.set_cache(v1::CACHE_POLICY_USE);
  auto plain = neighbor_graph_from_wire(g);  // k = 0 passes here
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->params.k, 0u);
  EXPECT_EQ(plain->params.min_similarity, std::nullopt);
  EXPECT_TRUE(plain->params.self_exclude);
  EXPECT_EQ(plain->params.exact_max_rows, 50000u);
  EXPECT_TRUE(plain->params.resolve_keys);
  EXPECT_EQ(plain->embedding_table, std::nullopt);
  EXPECT_EQ(plain->cache, job::CachePolicy::Use);
  g.set_k(15);
  g.set_min_similarity(0.5f);
  g.set_mutual(true);
  g.set_exact(true);
  g.set_embedding_table("emb");
  auto set = neighbor_graph_from_wire(g);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->params.k, 15u);
  EXPECT_EQ(set->params.min_similarity, 0.5f);
  EXPECT_TRUE(set->params.mutual && set->params.exact);
  EXPECT_EQ(set->embedding_table, "emb");

  pp::BuildLexicalIndexRequest l;
  l.set_analyzer(static_cast<pp::LexicalAnalyzer>(3));
  EXPECT_EQ(refusal(lexical_index_from_wire(l)), "source_id is required");
  l.set_source_id("docs");
  EXPECT_EQ(refusal(lexical_index_from_wire(l)), "unknown lexical analyzer");
  l.set_analyzer(static_cast<pp::LexicalAnalyzer>(-1));
  EXPECT_EQ(refusal(lexical_index_from_wire(l)), "unknown lexical analyzer");
  l.set_analyzer(pp::LEXICAL_ANALYZER_UNSPECIFIED);
  l.add_columns("body");
  l.set_key_column("id");
  auto index = lexical_index_from_wire(l);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->source_id, "docs");
  EXPECT_EQ(index->params, (job::BuildLexicalIndex{{"body"}, "id", job::LexicalAnalyzer::English}));
  l.set_analyzer(pp::LEXICAL_ANALYZER_RAW);
  EXPECT_EQ(lexical_index_from_wire(l)->params.analyzer, job::LexicalAnalyzer::Raw);
}

TEST(ComputeRequests, EmbeddingAndInferenceRequiredFieldsInOrder) {
  v1::embedding::GenerateEmbeddingsRequest e;
  v1::inference::InferRequest i;
  // source_id, model_id, key_column, columns: each refused while it alone
  // is missing, after the ones before it are set.
  EXPECT_EQ(refusal(embedding_request_from_wire(e)), "source_id is required");
  EXPECT_EQ(refusal(infer_from_wire(i)), "source_id is required");
  e.set_source_id("s");
  i.set_source_id("s");
  EXPECT_EQ(refusal(embedding_request_from_wire(e)), "model_id is required");
  EXPECT_EQ(refusal(infer_from_wire(i)), "model_id is required");
  e.set_model_id("m");
  i.set_model_id("m");
  EXPECT_EQ(refusal(embedding_request_from_wire(e)), "key_column is required");
  EXPECT_EQ(refusal(infer_from_wire(i)), "key_column is required");
  e.set_key_column("id");
  i.set_key_column("id");
  EXPECT_EQ(refusal(embedding_request_from_wire(e)), "columns is required");
  EXPECT_EQ(refusal(infer_from_wire(i)), "columns is required");
  e.add_columns("body");
  i.add_columns("body");
  EXPECT_EQ(refusal(embedding_request_from_wire(e)), "modality must be specified");
  EXPECT_EQ(refusal(infer_from_wire(i)), "task must be specified");
  e.set_modality(v1::embedding::MODALITY_IMAGE);
  i.set_task(v1::TASK_NER);
  e.set_cache(static_cast<v1::CachePolicy>(7));
  i.set_cache(static_cast<v1::CachePolicy>(7));
  EXPECT_EQ(refusal(embedding_request_from_wire(e)), "unknown cache policy");
  EXPECT_EQ(refusal(infer_from_wire(i)), "unknown cache policy");
  e.set_cache(v1::CACHE_POLICY_USE);
  i.set_cache(v1::CACHE_POLICY_UNSPECIFIED);
  i.set_tenant_id("never read");
  auto embed = embedding_request_from_wire(e);
  ASSERT_TRUE(embed.has_value());
  EXPECT_EQ(
      *embed,
      (job::EmbeddingRequest{
          "s", "m", {"body"}, "id", job::Modality::Image, std::nullopt, job::CachePolicy::Use}));
  e.set_dimensions(64);
  EXPECT_EQ(embedding_request_from_wire(e)->dimensions, 64u);
  auto infer = infer_from_wire(i);
  ASSERT_TRUE(infer.has_value());
  EXPECT_EQ(
      *infer,
      (job::Infer{"s", "m", config::ModelTask::Ner, {"body"}, "id", job::CachePolicy::Bypass}));
}

v1::job::SubmitJobRequest fine_tune_request() {
  v1::job::SubmitJobRequest r;
  r.set_base_model("bert");
  auto* spec = r.mutable_fine_tune();
  spec->set_source("pairs");
  spec->add_columns("a");
  spec->set_method(pt::FINE_TUNE_METHOD_LORA);
  spec->set_task(v1::TASK_TEXT_EMBEDDING);
  return r;
}

v1::job::SubmitJobRequest context_request() {
  v1::job::SubmitJobRequest r;
  auto* cfg = r.mutable_context_predictor()->mutable_predictor_spec();
  cfg->set_architecture(pt::PREDICTOR_ARCHITECTURE_TNP);
  cfg->mutable_head()->mutable_gaussian()->mutable_objective()->mutable_crps();
  return r;
}

v1::job::SubmitJobRequest graph_request() {
  v1::job::SubmitJobRequest r;
  r.set_base_model("bert");
  auto* spec = r.mutable_graph_fine_tune();
  spec->mutable_sources()->set_edge_graph_table("g");
  spec->mutable_sources()->set_provenance(pt::EDGE_PROVENANCE_SIMILARITY);
  spec->mutable_sample_config()->set_walk_length(4);
  return r;
}

TEST(TrainingRequests, RefusalsOfEachKindInOrder) {
  using R = v1::job::SubmitJobRequest;
  EXPECT_EQ(refusal(training_spec_from_wire(R{})), "SubmitJob request carries no spec");
  expect_refusals<R>(
      fine_tune_request(), training_spec_from_wire,
      {{"valid", [](R&) {}, ""},
       {"no base model, no source",
        [](R& r) {
          r.clear_base_model();
          r.mutable_fine_tune()->clear_source();
        },
        "base_model is required"},
       {"bad config before the source",
        [](R& r) {
          r.mutable_config()->set_lr_schedule(static_cast<pt::LrSchedule>(4));
          r.mutable_fine_tune()->clear_source();
        },
        "unknown lr_schedule"},
       {"bad cache", [](R& r) { r.set_cache(static_cast<v1::CachePolicy>(3)); },
        "unknown cache policy"},
       {"no source", [](R& r) { r.mutable_fine_tune()->clear_source(); }, "source is required"},
       {"no columns", [](R& r) { r.mutable_fine_tune()->clear_columns(); }, "columns is required"},
       {"method 0",
        [](R& r) { r.mutable_fine_tune()->set_method(pt::FINE_TUNE_METHOD_UNSPECIFIED); },
        "method must be specified"},
       {"method 2",
        [](R& r) { r.mutable_fine_tune()->set_method(static_cast<pt::FineTuneMethod>(2)); },
        "method must be specified"},
       {"task 0", [](R& r) { r.mutable_fine_tune()->set_task(v1::TASK_UNSPECIFIED); },
        "task must be specified"}});
  expect_refusals<R>(
      graph_request(), training_spec_from_wire,
      {{"valid", [](R&) {}, ""},
       {"no sources", [](R& r) { r.mutable_graph_fine_tune()->clear_sources(); },
        "graph_fine_tune spec carries no sources"},
       {"no sample config", [](R& r) { r.mutable_graph_fine_tune()->clear_sample_config(); },
        "graph_fine_tune spec carries no sample_config"},
       {"no edges", [](R& r) { r.mutable_graph_fine_tune()->mutable_sources()->clear_edges(); },
        "a graph fine-tune names its edges: edge_graph_table or edge_source"},
       {"provenance 0",
        [](R& r) {
          r.mutable_graph_fine_tune()->mutable_sources()->set_provenance(
              pt::EDGE_PROVENANCE_UNSPECIFIED);
        },
        "edge provenance must be DECLARED or SIMILARITY"}});
  expect_refusals<R>(
      context_request(), training_spec_from_wire,
      {{"valid, no base model, world size 0", [](R&) {}, ""},
       {"world size 1", [](R& r) { r.set_world_size(1); }, ""},
       {"no predictor spec", [](R& r) { r.mutable_context_predictor()->clear_predictor_spec(); },
        "context_predictor spec carries no predictor_spec"},
       {"no head",
        [](R& r) { r.mutable_context_predictor()->mutable_predictor_spec()->clear_head(); },
        "context predictor spec carries no head"},
       {"architecture 4 before the head's variant",
        [](R& r) {
          auto* c = r.mutable_context_predictor()->mutable_predictor_spec();
          c->set_architecture(static_cast<pt::PredictorArchitecture>(4));
          c->mutable_head()->clear_head();
        },
        "context predictor architecture must be CNP, ATTN_CNP, or TNP"},
       {"head without a variant",
        [](R& r) {
          r.mutable_context_predictor()->mutable_predictor_spec()->mutable_head()->clear_head();
        },
        "predictive head carries no gaussian or quantile variant"},
       {"gaussian without objective",
        [](R& r) {
          r.mutable_context_predictor()
              ->mutable_predictor_spec()
              ->mutable_head()
              ->mutable_gaussian()
              ->clear_objective();
        },
        "gaussian predictive head carries no objective"},
       {"objective without a variant",
        [](R& r) {
          r.mutable_context_predictor()
              ->mutable_predictor_spec()
              ->mutable_head()
              ->mutable_gaussian()
              ->mutable_objective()
              ->clear_objective();
        },
        "gaussian objective carries no nll or crps variant"}});
}

TEST(TrainingRequests, ContextPredictorOnOneRankOnlyWithAConfigurationDetail) {
  auto r = context_request();
  r.set_world_size(2);
  auto out = training_spec_from_wire(r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(out.error().error_message(),
            "world_size = 2 is not supported for a context_predictor job (the episodic "
            "meta-training loop runs on a single rank); submit it without a rank count or with "
            "world_size = 1");
  // A client reads the configuration error's detail with the same text.
  google::rpc::Status carrier;
  ASSERT_TRUE(carrier.ParseFromString(out.error().error_details()));
  ASSERT_EQ(carrier.details_size(), 1);
  v1::error::TavroErrorDetail detail;
  ASSERT_TRUE(carrier.details(0).UnpackTo(&detail));
  ASSERT_TRUE(detail.has_config());
  EXPECT_EQ(detail.config().message(), out.error().error_message());
}

TEST(TrainingRequests, SpecsCarryTheirFields) {
  auto r = fine_tune_request();
  auto plain = training_spec_from_wire(r);
  ASSERT_TRUE(plain.has_value());
  const auto& ft = std::get<job::FineTune>(plain->value);
  EXPECT_EQ(ft.source, "pairs");
  EXPECT_EQ(ft.columns, std::vector<std::string>{"a"});
  EXPECT_EQ(ft.task, config::ModelTask::TextEmbedding);
  EXPECT_EQ(ft.common.base_model, "bert");
  EXPECT_EQ(ft.common.world_size, 1u);
  EXPECT_EQ(ft.common.cache, job::CachePolicy::Bypass);
  EXPECT_EQ(ft.common.config, default_fine_tune_config());
  r.set_world_size(8);
  r.set_cache(v1::CACHE_POLICY_USE);
  auto eight = training_spec_from_wire(r);
  EXPECT_EQ(std::get<job::FineTune>(eight->value).common.world_size, 8u);
  EXPECT_EQ(std::get<job::FineTune>(eight->value).common.cache, job::CachePolicy::Use);

  auto g = graph_request();
  auto* edge = g.mutable_graph_fine_tune()->mutable_sources()->mutable_edge_source();
  edge->set_source_id("");  // carried as sent: no emptiness check here
  edge->set_src_column("from");
  g.mutable_graph_fine_tune()->mutable_sources()->set_node_source("nodes");
  auto graph = training_spec_from_wire(g);
  ASSERT_TRUE(graph.has_value());
  const auto& gf = std::get<job::GraphFineTune>(graph->value);
  EXPECT_EQ(gf.sources.node_source, "nodes");
  EXPECT_EQ(gf.sources.edges, (job::GraphEdges{job::GraphEdgeSource{"", "from", ""}}));
  EXPECT_EQ(gf.sources.provenance, job::EdgeProvenance::Similarity);
  EXPECT_EQ(gf.sample_config.walk_length, 4u);

  auto c = context_request();
  c.mutable_context_predictor()->set_source("series");
  auto* cfg = c.mutable_context_predictor()->mutable_predictor_spec();
  cfg->set_context_k(16);
  cfg->set_seed(5);
  cfg->set_embedding_table("emb");
  cfg->mutable_head()->mutable_quantile()->add_levels(0.5);
  auto ctx = training_spec_from_wire(c);
  ASSERT_TRUE(ctx.has_value());
  const auto& cp = std::get<job::ContextPredictor>(ctx->value);
  EXPECT_EQ(cp.source, "series");
  EXPECT_EQ(cp.predictor_spec.architecture, job::ContextPredictorArchitecture::Tnp);
  EXPECT_EQ(cp.predictor_spec.head, (job::PredictiveHead{job::QuantileHead{{0.5}}}));
  EXPECT_EQ(cp.predictor_spec.context_k, 16u);
  EXPECT_EQ(cp.predictor_spec.seed, 5u);
  EXPECT_EQ(cp.predictor_spec.embedding_table, "emb");
  EXPECT_EQ(job::JobSpec::of(*ctx).kind(), "context_predictor");
}

TEST(FineTuneConfigFromWire, AnEmptyMessageIsTheDefaults) {
  auto c = fine_tune_config_from_wire({});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, default_fine_tune_config());
  EXPECT_EQ(c->lora_rank, 8u);
  EXPECT_EQ(c->lora_alpha, 16.0);
  EXPECT_EQ(c->lora_dropout, 0.05);
  EXPECT_EQ(c->learning_rate, 0.0002);
  EXPECT_EQ(c->epochs, 3u);
  EXPECT_EQ(c->batch_size, 8u);
  EXPECT_EQ(c->max_seq_length, 512u);
  EXPECT_EQ(c->warmup, job::Warmup::of_fraction(0.1));
  EXPECT_EQ(c->lr_schedule, job::LrSchedule::CosineDecay);
  EXPECT_EQ(c->early_stopping_metric, job::EarlyStoppingMetric::ValLoss);
  EXPECT_EQ(c->validation_fraction, 0.1);
  EXPECT_EQ(c->early_stopping_patience, 3u);
  EXPECT_EQ(c->weight_decay, 0.01);
  EXPECT_EQ(c->max_grad_norm, 1.0);
  EXPECT_EQ(c->seed, 42u);
  EXPECT_EQ(c->gradient_accumulation_steps, 1u);
  EXPECT_EQ(c->hard_negatives, (job::HardNegativeConfig{false, 1, 1, 1}));
  EXPECT_FALSE(c->embedding_loss || c->classification_loss || c->regression_loss);
  EXPECT_EQ(c->keep_last_n_checkpoints, std::nullopt);
  EXPECT_EQ(c->layers_to_transform, std::nullopt);
}

TEST(FineTuneConfigFromWire, EnumerationsAndRefusals) {
  using C = pt::FineTuneConfig;
  struct Case {
    const char* what;
    std::function<void(C&)> edit;
    std::function<bool(const job::FineTuneConfig&)> holds;  // when it passes
    std::string refusal;
  };
  using F = job::FineTuneConfig;
  const Case cases[] = {
      {"lr 0", [](C& w) { w.set_lr_schedule(pt::LR_SCHEDULE_UNSPECIFIED); },
       [](const F& c) { return c.lr_schedule == job::LrSchedule::CosineDecay; }, ""},
      {"lr 1", [](C& w) { w.set_lr_schedule(pt::LR_SCHEDULE_CONSTANT); },
       [](const F& c) { return c.lr_schedule == job::LrSchedule::Constant; }, ""},
      {"lr 3", [](C& w) { w.set_lr_schedule(pt::LR_SCHEDULE_LINEAR_DECAY); },
       [](const F& c) { return c.lr_schedule == job::LrSchedule::LinearDecay; }, ""},
      {"lr 4", [](C& w) { w.set_lr_schedule(static_cast<pt::LrSchedule>(4)); }, nullptr,
       "unknown lr_schedule"},
      {"metric 2", [](C& w) { w.set_early_stopping_metric(pt::EARLY_STOPPING_METRIC_TRAIN_LOSS); },
       [](const F& c) { return c.early_stopping_metric == job::EarlyStoppingMetric::TrainLoss; },
       ""},
      {"metric 3",
       [](C& w) { w.set_early_stopping_metric(static_cast<pt::EarlyStoppingMetric>(3)); }, nullptr,
       "unknown early_stopping_metric"},
      {"init 2", [](C& w) { w.set_init_lora_weights(pt::INIT_LORA_WEIGHTS_GAUSSIAN); },
       [](const F& c) { return c.init_lora_weights == job::InitLoraWeights::Gaussian; }, ""},
      {"init 3", [](C& w) { w.set_init_lora_weights(static_cast<pt::InitLoraWeights>(3)); },
       nullptr, "unknown init_lora_weights"},
      {"dtype 2 is bf16", [](C& w) { w.set_backbone_dtype(pt::BACKBONE_DTYPE_BF16); },
       [](const F& c) { return c.backbone_dtype == job::BackboneDtype::Bf16; }, ""},
      {"dtype 3 is f16", [](C& w) { w.set_backbone_dtype(pt::BACKBONE_DTYPE_F16); },
       [](const F& c) { return c.backbone_dtype == job::BackboneDtype::F16; }, ""},
      {"dtype 4", [](C& w) { w.set_backbone_dtype(static_cast<pt::BackboneDtype>(4)); }, nullptr,
       "unknown backbone_dtype"},
      {"classification loss 0",
       [](C& w) { w.set_classification_loss(pt::CLASSIFICATION_LOSS_UNSPECIFIED); }, nullptr,
       "classification_loss is set but unspecified; omit it to auto-select"},
      {"classification loss 1",
       [](C& w) { w.set_classification_loss(pt::CLASSIFICATION_LOSS_CROSS_ENTROPY); },
       [](const F& c) { return c.classification_loss == job::ClassificationLoss::CrossEntropy; },
       ""},
      {"embedding loss without variant before a bad schedule",
       [](C& w) {
         w.mutable_embedding_loss();
         w.set_lr_schedule(static_cast<pt::LrSchedule>(9));
       },
       nullptr, "embedding_loss is set but carries no variant"},
      {"triplet without margin", [](C& w) { w.mutable_embedding_loss()->mutable_triplet(); },
       [](const F& c) {
         return c.embedding_loss == job::EmbeddingLoss{job::EmbeddingLoss::Kind::Triplet, 0};
       },
       ""},
      {"ranking temperature",
       [](C& w) {
         w.mutable_embedding_loss()->mutable_multiple_negatives_ranking()->set_temperature(0.05);
       },
       [](const F& c) {
         return c.embedding_loss ==
                job::EmbeddingLoss{job::EmbeddingLoss::Kind::MultipleNegativesRanking, 0.05};
       },
       ""},
      {"regression loss without variant", [](C& w) { w.mutable_regression_loss(); }, nullptr,
       "regression_loss is set but carries no variant"},
      {"beta nll", [](C& w) { w.mutable_regression_loss()->mutable_beta_nll()->set_beta(0.5); },
       [](const F& c) {
         return c.regression_loss == job::RegressionLoss{job::RegressionLoss::Kind::BetaNll, 0.5};
       },
       ""},
      {"hard negatives with only mine", [](C& w) { w.mutable_hard_negatives()->set_mine(true); },
       [](const F& c) {
         return c.hard_negatives == job::HardNegativeConfig{true, 1, 1, 1};
       },
       ""},
      {"hard negatives k 0", [](C& w) { w.mutable_hard_negatives()->set_k(0); },
       [](const F& c) {
         return c.hard_negatives == job::HardNegativeConfig{false, 0, 1, 1};
       },
       ""},
      {"empty layers list", [](C& w) { w.mutable_layers_to_transform(); },
       [](const F& c) { return c.layers_to_transform == std::vector<std::uint64_t>{}; }, ""},
      {"keep 0 checkpoints", [](C& w) { w.set_keep_last_n_checkpoints(0); },
       [](const F& c) { return c.keep_last_n_checkpoints == 0u; }, ""},
      {"warm-up steps", [](C& w) { w.set_steps(100); },
       [](const F& c) { return c.warmup == job::Warmup::of_steps(100); }, ""},
      {"warm-up fraction", [](C& w) { w.set_fraction(0.2); },
       [](const F& c) { return c.warmup == job::Warmup::of_fraction(0.2); }, ""},
      {"explicit zero rank", [](C& w) { w.set_lora_rank(0); },
       [](const F& c) { return c.lora_rank == 0; }, ""},
      {"lists and map",
       [](C& w) {
         w.add_target_modules("q");
         w.add_matryoshka_dims(64);
         w.add_quantile_levels(0.9);
         (*w.mutable_rank_pattern())["q"] = 4;
       },
       [](const F& c) {
         return c.target_modules == std::vector<std::string>{"q"} &&
                c.matryoshka_dims == std::vector<std::uint64_t>{64} &&
                c.quantile_levels == std::vector<double>{0.9} && c.rank_pattern.at("q") == 4;
       },
       ""},
  };
  for (const auto& c : cases) {
    C wire;
    c.edit(wire);
    auto out = fine_tune_config_from_wire(wire);
    EXPECT_EQ(refusal(out), c.refusal) << c.what;
    if (out && c.holds) {
      EXPECT_TRUE(c.holds(*out)) << c.what;
    }
  }
}

}  // namespace
}  // namespace tavro::wire
