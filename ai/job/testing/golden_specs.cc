#include "ai/job/testing/golden_specs.h"

namespace tavro::job::testing {

FineTuneConfig full_fine_tune_config() {
  FineTuneConfig c;
  c.lora_rank = 8;
  c.lora_alpha = 16;
  c.lora_dropout = 0.1;
  c.learning_rate = 0.0002;
  c.epochs = 3;
  c.batch_size = 16;
  c.max_seq_length = 256;
  c.embedding_loss = EmbeddingLoss{EmbeddingLoss::Kind::Triplet, 0.5};
  c.classification_loss = ClassificationLoss::CrossEntropy;
  c.regression_loss = RegressionLoss{RegressionLoss::Kind::BetaNll, 0.5};
  c.quantile_levels = {0.1, 0.5, 0.9};
  c.gradient_accumulation_steps = 2;
  c.validation_fraction = 0.1;
  c.early_stopping_patience = 3;
  c.warmup = Warmup::of_fraction(0.1);
  c.lr_schedule = LrSchedule::CosineDecay;
  c.early_stopping_metric = EarlyStoppingMetric::TrainLoss;
  c.target_modules = {"query", "value"};
  c.layers_to_transform = std::vector<std::uint64_t>{0, 1};
  c.use_rslora = true;
  c.rank_pattern = {{"query", 4}, {"key", 2}};
  c.init_lora_weights = InitLoraWeights::Gaussian;
  c.backbone_dtype = BackboneDtype::Bf16;
  c.weight_decay = 0;
  c.max_grad_norm = 0.5;
  c.cached = true;
  c.hard_negatives = HardNegativeConfig{true, 5, 2, 3};
  c.matryoshka_dims = {64, 128};
  c.seed = 7;
  c.keep_last_n_checkpoints = 2;
  return c;
}

FineTuneConfig minimal_fine_tune_config() {
  FineTuneConfig c;
  c.lora_rank = 4;
  c.lora_alpha = 8;
  c.lora_dropout = 0;
  c.learning_rate = 0.001;
  c.epochs = 1;
  c.batch_size = 2;
  c.max_seq_length = 64;
  c.gradient_accumulation_steps = 1;
  c.validation_fraction = 0.25;
  c.early_stopping_patience = 2;
  c.warmup = Warmup::of_steps(100);
  c.lr_schedule = LrSchedule::Constant;
  return c;
}

std::vector<GoldenSpec> golden_specs() {
  std::vector<GoldenSpec> out;
  const std::string full(kFullConfigText);
  const std::string minimal(kMinimalConfigText);

  out.push_back(
      {"fine_tune",
       {FineTune{"src",
                 {"title", "body"},
                 FineTuneMethod::Lora,
                 ModelTask::Classification,
                 TrainingCommon{"hf://org/base", full_fine_tune_config(), 2, CachePolicy::Use}}},
       R"({"kind":"fine_tune","source":"src","columns":["title","body"],"method":"lora",)"
       R"("task":"classification","common":{"base_model":"hf://org/base","config":)" +
           full + R"(,"world_size":2,"cache":"use"}})"});

  out.push_back(
      {"graph_fine_tune",
       {GraphFineTune{
           GraphFineTuneSources{"nodes", "id", "text", GraphEdgeSource{"edges", "a", "b"},
                                EdgeProvenance::Similarity},
           GraphSampleConfig{5, 2, 1.0, 0.5, 3, 1, 2, 9},
           TrainingCommon{"m", minimal_fine_tune_config(), 1, CachePolicy::Bypass}}},
       R"({"kind":"graph_fine_tune","sources":{"node_source":"nodes","id_column":"id",)"
       R"("text_column":"text","edges":{"source":{"source":"edges","src_column":"a",)"
       R"("dst_column":"b"}},"provenance":"Similarity"},"sample_config":{"walk_length":5,)"
       R"("walks_per_node":2,"return_p":1.0,"in_out_q":0.5,"hard_negatives":3,"exclude_hops":1,)"
       R"("min_negatives":2,"seed":9},"common":{"base_model":"m","config":)" +
           minimal + R"(,"world_size":1,"cache":"bypass"}})"});

  ContextPredictorTrainConfig cp{
      "cp",        ContextPredictorArchitecture::AttnCnp,
      "k",         "t",
      "v",         8,
      64,          4,
      2,           GaussianHead{GaussianObjective{GaussianObjective::Kind::Nll, 0.5}},
      10,          0.001,
      1.0,         0.2,
      5,           1,
      std::nullopt};
  out.push_back(
      {"context_predictor",
       {ContextPredictor{"s", cp}},
       R"({"kind":"context_predictor","source":"s","predictor_spec":{"model_id":"cp",)"
       R"("architecture":"AttnCnp","key_column":"k","task_column":"t","value_column":"v",)"
       R"("context_k":8,"hidden_dim":64,"num_heads":4,"num_layers":2,)"
       R"("head":{"Gaussian":{"objective":{"Nll":{"beta":0.5}}}},"epochs":10,)"
       R"("learning_rate":0.001,"grad_clip":1.0,"test_task_fraction":0.2,"min_task_count":5,)"
       R"("seed":1,"embedding_table":null}})"});

  out.push_back(
      {"neighbor_graph",
       {NeighborGraph{"s", "emb", BuildNeighborGraph{5, 0.8f, true, false, true, 100, false},
                      CachePolicy::Bypass}},
       R"({"kind":"neighbor_graph","source_id":"s","embedding_table":"emb",)"
       R"("params":{"k":5,"min_similarity":0.8,"mutual":true,"self_exclude":false,)"
       R"("exact":true,"exact_max_rows":100,"resolve_keys":false},"cache":"bypass"})"});

  out.push_back(
      {"propagate",
       {Propagate{
           PropagateRequest{"s", std::nullopt, NeighborGraphEdges{"g"}, EdgeDirection::Undirected,
                            2, 100, EdgeWeighting::DegreeNormalized, 0.5,
                            PropagationOutput{PropagationOutput::Kind::WeightedSum, {0.5, 0.25}}},
           CachePolicy::Use}},
       R"({"kind":"propagate","request":{"source_id":"s","embedding_table":null,)"
       R"("edge_source":{"NeighborGraph":{"table_name":"g"}},"direction":"Undirected","hops":2,)"
       R"("hop_cap":100,"weighting":"DegreeNormalized","alpha":0.5,)"
       R"("output":{"WeightedSum":{"weights":[0.5,0.25]}}},"cache":"use"})"});

  out.push_back(
      {"graph_structure",
       {GraphStructure{StructureRequest{"s",
                                        "id",
                                        RegisteredEdges{"e", "a", "b", "t", std::nullopt, "ts"},
                                        EdgeDirection::In,
                                        EdgeWeighting::EdgeSimilarity,
                                        32,
                                        {1.0, 0.5},
                                        0.1,
                                        3.0,
                                        5,
                                        10},
                       CachePolicy::Bypass}},
       R"({"kind":"graph_structure","request":{"source_id":"s","key_column":"id",)"
       R"("edge_source":{"Registered":{"source_id":"e","src_column":"a","dst_column":"b",)"
       R"("type_column":"t","weight_column":null,"as_of_column":"ts"}},"direction":"In",)"
       R"("weighting":"EdgeSimilarity","dimensions":32,"weights":[1.0,0.5],"beta":0.1,)"
       R"("sparsity":3.0,"seed":5,"hop_cap":10},"cache":"bypass"})"});

  out.push_back(
      {"asof_join",
       {AsofJoin{"spine", "facts",
                 AsofJoinSpec{AsofKey{{"user"}, "ts"},
                              AsofKey{{"user", "shop"}, "event_ts"},
                              AsofDirection::Nearest,
                              AsofBoundary::Exclusive,
                              AsofTolerance{AsofTolerance::Kind::Steps, -2},
                              AsofTieBreak{AsofTieBreak::Kind::ByColumnDesc, "seq"},
                              {"amount"}}}},
       R"({"kind":"asof_join","spine":"spine","facts":"facts","spec":{"left":{"by":["user"],)"
       R"("time":"ts"},"right":{"by":["user","shop"],"time":"event_ts"},"direction":"Nearest",)"
       R"("boundary":"Exclusive","tolerance":{"Steps":-2},"tie_break":{"ByColumnDesc":"seq"},)"
       R"("project":["amount"]}})"});

  out.push_back({"lexical_index",
                 {LexicalIndex{"docs", BuildLexicalIndex{{"body"}, "id", LexicalAnalyzer::Raw}}},
                 R"({"kind":"lexical_index","source_id":"docs","params":{"columns":["body"],)"
                 R"("key_column":"id","analyzer":"raw"}})"});

  out.push_back(
      {"embedding",
       {EmbeddingRequest{
           "docs", "org/e5", {"body"}, "id", Modality::Image, std::nullopt, CachePolicy::Use}},
       R"({"kind":"embedding","source_id":"docs","model_id":"org/e5","columns":["body"],)"
       R"("key_column":"id","modality":"image","dimensions":null,"cache":"use"})"});

  out.push_back({"infer",
                 {Infer{"docs", "remote:e5", ModelTask::Ner, {"body"}, "id", CachePolicy::Bypass}},
                 R"({"kind":"infer","source_id":"docs","model_id":"remote:e5","task":"ner",)"
                 R"("content_columns":["body"],"key_column":"id","cache":"bypass"})"});
  return out;
}

}  // namespace tavro::job::testing
