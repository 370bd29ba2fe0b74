#include "ai/job/nested_records.h"

namespace tavro::job::detail {

namespace {

constexpr VariantShape kEmbeddingLossShapes[] = {{"co_sent"},
                                                 {"triplet", "struct variant"},
                                                 {"multiple_negatives_ranking", "struct variant"},
                                                 {"angl_e"},
                                                 {"cosine_mse"}};
constexpr VariantShape kRegressionLossShapes[] = {
    {"gaussian_nll"}, {"beta_nll", "struct variant"}, {"crps"}, {"pinball"}};
constexpr VariantShape kWarmupShapes[] = {{"steps", "newtype variant"},
                                          {"fraction", "newtype variant"}};
constexpr VariantShape kGraphEdgesShapes[] = {{"table", "newtype variant"},
                                              {"source", "struct variant"}};
constexpr VariantShape kPredictiveHeadShapes[] = {{"Gaussian", "struct variant"},
                                                  {"Quantile", "struct variant"}};
constexpr VariantShape kGaussianObjectiveShapes[] = {{"Nll", "struct variant"}, {"Crps"}};

// The content of a struct variant with one number member (`margin`,
// `temperature`, `beta`).
Read<double> one_number(SpecReader& r, const Value& content, std::string_view member,
                        std::string_view record_text) {
  double out = 0;
  const Field fields[] = {r.required(member, out, f64)};
  std::string length = std::string(record_text) + " with 1 element";
  if (auto d = r.record(content, fields, record_text, length); !d) return refuse(d.error());
  return out;
}

Read<EmbeddingLoss> read_embedding_loss(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kEmbeddingLossShapes);
  if (!got) return refuse(got.error());
  EmbeddingLoss out{static_cast<EmbeddingLoss::Kind>(got->index), 0};
  auto name = kEmbeddingLossNames[got->index];
  if (out.kind == EmbeddingLoss::Kind::Triplet ||
      out.kind == EmbeddingLoss::Kind::MultipleNegativesRanking) {
    bool triplet = out.kind == EmbeddingLoss::Kind::Triplet;
    auto n = r.inside(name, [&] {
      return one_number(r, *got->content, triplet ? "margin" : "temperature",
                        triplet ? "struct variant EmbeddingLoss::triplet"
                                : "struct variant EmbeddingLoss::multiple_negatives_ranking");
    });
    if (!n) return refuse(n.error());
    out.parameter = *n;
  }
  return out;
}

Read<RegressionLoss> read_regression_loss(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kRegressionLossShapes);
  if (!got) return refuse(got.error());
  RegressionLoss out{static_cast<RegressionLoss::Kind>(got->index), 0};
  if (out.kind == RegressionLoss::Kind::BetaNll) {
    auto n = r.inside("beta_nll", [&] {
      return one_number(r, *got->content, "beta", "struct variant RegressionLoss::beta_nll");
    });
    if (!n) return refuse(n.error());
    out.beta = *n;
  }
  return out;
}

Read<Warmup> read_warmup(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kWarmupShapes);
  if (!got) return refuse(got.error());
  if (got->index == 0) {
    auto n = r.inside("steps", [&] { return u64(*got->content); });
    if (!n) return refuse(n.error());
    return Warmup::of_steps(*n);
  }
  auto f = r.inside("fraction", [&] { return f64(*got->content); });
  if (!f) return refuse(f.error());
  return Warmup::of_fraction(*f);
}

Read<HardNegativeConfig> read_hard_negatives(SpecReader& r, const Value& v) {
  HardNegativeConfig out;
  const Field fields[] = {r.required("mine", out.mine, boolean), r.required("k", out.k, u64),
                          r.required("exclude_hops", out.exclude_hops, u64),
                          r.required("refresh_every", out.refresh_every, u64)};
  if (auto d = r.record(v, fields, "struct HardNegativeConfig",
                        "struct HardNegativeConfig with 4 elements");
      !d)
    return refuse(d.error());
  return out;
}

Read<std::map<std::string, std::uint64_t>> read_rank_pattern(SpecReader& r, const Value& v) {
  if (v.kind != Value::Kind::Object) return refuse(json::invalid_type(json::describe(v), "a map"));
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : v.members) {
    auto rank = r.inside(m.key, [&] { return u64(m.value); });
    if (!rank) return refuse(rank.error());
    // A module named twice would silently take one of its ranks.
    if (!out.emplace(m.key, *rank).second) return refuse(json::duplicate_field(m.key));
  }
  return out;
}

Read<GraphEdges> read_graph_edges(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kGraphEdgesShapes);
  if (!got) return refuse(got.error());
  if (got->index == 0) {
    auto t = r.inside("table", [&] { return text(*got->content); });
    if (!t) return refuse(t.error());
    return GraphEdges{GraphEdgeTable{*t}};
  }
  GraphEdgeSource out;
  const Field fields[] = {r.required("source", out.source, text),
                          r.required("src_column", out.src_column, text),
                          r.required("dst_column", out.dst_column, text)};
  auto d = r.inside("source", [&] {
    return r.record(*got->content, fields, "struct variant GraphEdges::source",
                    "struct variant GraphEdges::source with 3 elements");
  });
  if (!d) return refuse(d.error());
  return GraphEdges{out};
}

Read<GaussianObjective> read_gaussian_objective(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kGaussianObjectiveShapes);
  if (!got) return refuse(got.error());
  GaussianObjective out{static_cast<GaussianObjective::Kind>(got->index), 0};
  if (out.kind == GaussianObjective::Kind::Nll) {
    auto n = r.inside("Nll", [&] {
      return one_number(r, *got->content, "beta", "struct variant GaussianObjective::Nll");
    });
    if (!n) return refuse(n.error());
    out.beta = *n;
  }
  return out;
}

Read<PredictiveHead> read_predictive_head(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kPredictiveHeadShapes);
  if (!got) return refuse(got.error());
  if (got->index == 0) {
    GaussianHead out;
    const Field fields[] = {r.required("objective", out.objective, [&r](const Value& x) {
      return read_gaussian_objective(r, x);
    })};
    auto d = r.inside("Gaussian", [&] {
      return r.record(*got->content, fields, "struct variant PredictiveHead::Gaussian",
                      "struct variant PredictiveHead::Gaussian with 1 element");
    });
    if (!d) return refuse(d.error());
    return PredictiveHead{out};
  }
  QuantileHead out;
  const Field fields[] = {
      r.required("levels", out.levels, [&r](const Value& x) { return f64_list(r, x); })};
  auto d = r.inside("Quantile", [&] {
    return r.record(*got->content, fields, "struct variant PredictiveHead::Quantile",
                    "struct variant PredictiveHead::Quantile with 1 element");
  });
  if (!d) return refuse(d.error());
  return PredictiveHead{out};
}

void write_embedding_loss(store::JsonWriter& w, const EmbeddingLoss& l) {
  auto name = value_name(l.kind, kEmbeddingLossNames);
  switch (l.kind) {
    case EmbeddingLoss::Kind::Triplet:
    case EmbeddingLoss::Kind::MultipleNegativesRanking:
      begin_variant(w, name);
      w.begin_object();
      w.member_f64(l.kind == EmbeddingLoss::Kind::Triplet ? "margin" : "temperature", l.parameter);
      w.end_object();
      end_variant(w);
      return;
    default: w.string(name);
  }
}

void write_regression_loss(store::JsonWriter& w, const RegressionLoss& l) {
  auto name = value_name(l.kind, kRegressionLossNames);
  if (l.kind != RegressionLoss::Kind::BetaNll) return w.string(name);
  begin_variant(w, name);
  w.begin_object();
  w.member_f64("beta", l.beta);
  w.end_object();
  end_variant(w);
}

void write_warmup(store::JsonWriter& w, const Warmup& x) {
  begin_variant(w, value_name(x.kind, kWarmupNames));
  if (x.kind == Warmup::Kind::Steps)
    w.u64(x.steps);
  else
    w.f64(x.fraction);
  end_variant(w);
}

void write_graph_edges(store::JsonWriter& w, const GraphEdges& e) {
  begin_variant(w, kGraphEdgesNames[e.index()]);
  if (const auto* t = std::get_if<GraphEdgeTable>(&e)) {
    w.string(t->table);
  } else {
    const auto& s = std::get<GraphEdgeSource>(e);
    w.begin_object();
    w.member_string("source", s.source);
    w.member_string("src_column", s.src_column);
    w.member_string("dst_column", s.dst_column);
    w.end_object();
  }
  end_variant(w);
}

void write_predictive_head(store::JsonWriter& w, const PredictiveHead& h) {
  begin_variant(w, kPredictiveHeadNames[h.index()]);
  w.begin_object();
  if (const auto* g = std::get_if<GaussianHead>(&h)) {
    w.key("objective");
    if (g->objective.kind == GaussianObjective::Kind::Crps) {
      w.string(value_name(g->objective.kind, kGaussianObjectiveNames));
    } else {
      begin_variant(w, value_name(g->objective.kind, kGaussianObjectiveNames));
      w.begin_object();
      w.member_f64("beta", g->objective.beta);
      w.end_object();
      end_variant(w);
    }
  } else {
    w.member_f64_list("levels", std::get<QuantileHead>(h).levels);
  }
  w.end_object();
  end_variant(w);
}

}  // namespace

Read<FineTuneConfig> read_fine_tune_config(SpecReader& r, const Value& v) {
  FineTuneConfig c;
  auto u64_list = [&r](const Value& x) { return r.list<std::uint64_t>(x, u64); };
  const Field fields[] = {
      r.required("lora_rank", c.lora_rank, u64),
      r.required("lora_alpha", c.lora_alpha, f64),
      r.required("lora_dropout", c.lora_dropout, f64),
      r.required("learning_rate", c.learning_rate, f64),
      r.required("epochs", c.epochs, u64),
      r.required("batch_size", c.batch_size, u64),
      r.required("max_seq_length", c.max_seq_length, u64),
      r.optional(
          "embedding_loss", c.embedding_loss,
          [&r](const Value& x) { return read_embedding_loss(r, x); }, true),
      r.optional("classification_loss", c.classification_loss,
                 r.unit_of<ClassificationLoss>(kClassificationLossNames), true),
      r.optional(
          "regression_loss", c.regression_loss,
          [&r](const Value& x) { return read_regression_loss(r, x); }, true),
      r.defaulted("quantile_levels", c.quantile_levels,
                  [&r](const Value& x) { return f64_list(r, x); }),
      r.required("gradient_accumulation_steps", c.gradient_accumulation_steps, u64),
      r.required("validation_fraction", c.validation_fraction, f64),
      r.required("early_stopping_patience", c.early_stopping_patience, u64),
      r.required("warmup", c.warmup, [&r](const Value& x) { return read_warmup(r, x); }),
      r.required("lr_schedule", c.lr_schedule, r.unit_of<LrSchedule>(kLrScheduleNames)),
      r.defaulted("early_stopping_metric", c.early_stopping_metric,
                  r.unit_of<EarlyStoppingMetric>(kEarlyStoppingMetricNames)),
      r.defaulted("target_modules", c.target_modules,
                  [&r](const Value& x) { return text_list(r, x); }),
      r.optional("layers_to_transform", c.layers_to_transform, u64_list, true),
      r.defaulted("use_rslora", c.use_rslora, boolean),
      r.defaulted("rank_pattern", c.rank_pattern,
                  [&r](const Value& x) { return read_rank_pattern(r, x); }),
      r.defaulted("init_lora_weights", c.init_lora_weights,
                  r.unit_of<InitLoraWeights>(kInitLoraWeightsNames)),
      r.defaulted("backbone_dtype", c.backbone_dtype,
                  r.unit_of<BackboneDtype>(kBackboneDtypeNames)),
      r.defaulted("weight_decay", c.weight_decay, f64),
      r.defaulted("max_grad_norm", c.max_grad_norm, f64),
      r.defaulted("cached", c.cached, boolean),
      r.defaulted("hard_negatives", c.hard_negatives,
                  [&r](const Value& x) { return read_hard_negatives(r, x); }),
      r.defaulted("matryoshka_dims", c.matryoshka_dims, u64_list),
      r.defaulted("seed", c.seed, u64),
      r.optional("keep_last_n_checkpoints", c.keep_last_n_checkpoints, u32, true),
  };
  if (auto d =
          r.record(v, fields, "struct FineTuneConfig", "struct FineTuneConfig with 30 elements");
      !d)
    return refuse(d.error());
  return c;
}

Read<TrainingCommon> read_training_common(SpecReader& r, const Value& v) {
  TrainingCommon c;
  const Field fields[] = {
      r.required("base_model", c.base_model, text),
      r.required("config", c.config, [&r](const Value& x) { return read_fine_tune_config(r, x); }),
      r.defaulted("world_size", c.world_size, u32),
      r.defaulted("cache", c.cache, r.unit_of<CachePolicy>(kCachePolicyNames)),
  };
  if (auto d =
          r.record(v, fields, "struct TrainingCommon", "struct TrainingCommon with 4 elements");
      !d)
    return refuse(d.error());
  return c;
}

Read<GraphFineTuneSources> read_graph_fine_tune_sources(SpecReader& r, const Value& v) {
  GraphFineTuneSources s;
  const Field fields[] = {
      r.required("node_source", s.node_source, text),
      r.required("id_column", s.id_column, text),
      r.required("text_column", s.text_column, text),
      r.required("edges", s.edges, [&r](const Value& x) { return read_graph_edges(r, x); }),
      r.required("provenance", s.provenance, r.unit_of<EdgeProvenance>(kEdgeProvenanceNames)),
  };
  if (auto d = r.record(v, fields, "struct GraphFineTuneSources",
                        "struct GraphFineTuneSources with 5 elements");
      !d)
    return refuse(d.error());
  return s;
}

Read<GraphSampleConfig> read_graph_sample_config(SpecReader& r, const Value& v) {
  GraphSampleConfig c;
  const Field fields[] = {
      r.required("walk_length", c.walk_length, u64),
      r.required("walks_per_node", c.walks_per_node, u64),
      r.required("return_p", c.return_p, f64),
      r.required("in_out_q", c.in_out_q, f64),
      r.required("hard_negatives", c.hard_negatives, u64),
      r.required("exclude_hops", c.exclude_hops, u64),
      r.required("min_negatives", c.min_negatives, u64),
      r.required("seed", c.seed, u64),
  };
  if (auto d = r.record(v, fields, "struct GraphSampleConfig",
                        "struct GraphSampleConfig with 8 elements");
      !d)
    return refuse(d.error());
  return c;
}

Read<ContextPredictorTrainConfig> read_context_predictor_config(SpecReader& r, const Value& v) {
  ContextPredictorTrainConfig c;
  const Field fields[] = {
      r.required("model_id", c.model_id, text),
      r.required("architecture", c.architecture,
                 r.unit_of<ContextPredictorArchitecture>(kContextPredictorArchitectureNames)),
      r.required("key_column", c.key_column, text),
      r.required("task_column", c.task_column, text),
      r.required("value_column", c.value_column, text),
      r.required("context_k", c.context_k, u64),
      r.required("hidden_dim", c.hidden_dim, u64),
      r.required("num_heads", c.num_heads, u64),
      r.required("num_layers", c.num_layers, u64),
      r.required("head", c.head, [&r](const Value& x) { return read_predictive_head(r, x); }),
      r.required("epochs", c.epochs, u64),
      r.required("learning_rate", c.learning_rate, f64),
      r.required("grad_clip", c.grad_clip, f64),
      r.required("test_task_fraction", c.test_task_fraction, f64),
      r.required("min_task_count", c.min_task_count, u64),
      r.required("seed", c.seed, u64),
      r.optional("embedding_table", c.embedding_table, text),
  };
  if (auto d = r.record(v, fields, "struct ContextPredictorTrainConfig",
                        "struct ContextPredictorTrainConfig with 17 elements");
      !d)
    return refuse(d.error());
  return c;
}

void write_fine_tune_config(store::JsonWriter& w, const FineTuneConfig& c) {
  w.begin_object();
  w.member_u64("lora_rank", c.lora_rank);
  w.member_f64("lora_alpha", c.lora_alpha);
  w.member_f64("lora_dropout", c.lora_dropout);
  w.member_f64("learning_rate", c.learning_rate);
  w.member_u64("epochs", c.epochs);
  w.member_u64("batch_size", c.batch_size);
  w.member_u64("max_seq_length", c.max_seq_length);
  w.key("embedding_loss");
  c.embedding_loss ? write_embedding_loss(w, *c.embedding_loss) : w.null();
  w.key("classification_loss");
  c.classification_loss ? w.string(value_name(*c.classification_loss, kClassificationLossNames))
                        : w.null();
  w.key("regression_loss");
  c.regression_loss ? write_regression_loss(w, *c.regression_loss) : w.null();
  w.member_f64_list("quantile_levels", c.quantile_levels);
  w.member_u64("gradient_accumulation_steps", c.gradient_accumulation_steps);
  w.member_f64("validation_fraction", c.validation_fraction);
  w.member_u64("early_stopping_patience", c.early_stopping_patience);
  w.key("warmup");
  write_warmup(w, c.warmup);
  w.member_string("lr_schedule", value_name(c.lr_schedule, kLrScheduleNames));
  w.member_string("early_stopping_metric",
                  value_name(c.early_stopping_metric, kEarlyStoppingMetricNames));
  w.member_string_list("target_modules", c.target_modules);
  if (c.layers_to_transform) {
    w.member_u64_list("layers_to_transform", *c.layers_to_transform);
  } else {
    w.key("layers_to_transform");
    w.null();
  }
  w.member_bool("use_rslora", c.use_rslora);
  w.key("rank_pattern");
  w.begin_object();
  for (const auto& [module, rank] : c.rank_pattern) w.member_u64(module, rank);
  w.end_object();
  w.member_string("init_lora_weights", value_name(c.init_lora_weights, kInitLoraWeightsNames));
  w.member_string("backbone_dtype", value_name(c.backbone_dtype, kBackboneDtypeNames));
  w.member_f64("weight_decay", c.weight_decay);
  w.member_f64("max_grad_norm", c.max_grad_norm);
  w.member_bool("cached", c.cached);
  w.key("hard_negatives");
  w.begin_object();
  w.member_bool("mine", c.hard_negatives.mine);
  w.member_u64("k", c.hard_negatives.k);
  w.member_u64("exclude_hops", c.hard_negatives.exclude_hops);
  w.member_u64("refresh_every", c.hard_negatives.refresh_every);
  w.end_object();
  w.member_u64_list("matryoshka_dims", c.matryoshka_dims);
  w.member_u64("seed", c.seed);
  w.member_optional_u32("keep_last_n_checkpoints", c.keep_last_n_checkpoints);
  w.end_object();
}

void write_training_common(store::JsonWriter& w, const TrainingCommon& c) {
  w.begin_object();
  w.member_string("base_model", c.base_model);
  w.key("config");
  write_fine_tune_config(w, c.config);
  w.member_u64("world_size", c.world_size);
  w.member_string("cache", value_name(c.cache, kCachePolicyNames));
  w.end_object();
}

void write_graph_fine_tune_sources(store::JsonWriter& w, const GraphFineTuneSources& s) {
  w.begin_object();
  w.member_string("node_source", s.node_source);
  w.member_string("id_column", s.id_column);
  w.member_string("text_column", s.text_column);
  w.key("edges");
  write_graph_edges(w, s.edges);
  w.member_string("provenance", value_name(s.provenance, kEdgeProvenanceNames));
  w.end_object();
}

void write_graph_sample_config(store::JsonWriter& w, const GraphSampleConfig& c) {
  w.begin_object();
  w.member_u64("walk_length", c.walk_length);
  w.member_u64("walks_per_node", c.walks_per_node);
  w.member_f64("return_p", c.return_p);
  w.member_f64("in_out_q", c.in_out_q);
  w.member_u64("hard_negatives", c.hard_negatives);
  w.member_u64("exclude_hops", c.exclude_hops);
  w.member_u64("min_negatives", c.min_negatives);
  w.member_u64("seed", c.seed);
  w.end_object();
}

void write_context_predictor_config(store::JsonWriter& w, const ContextPredictorTrainConfig& c) {
  w.begin_object();
  w.member_string("model_id", c.model_id);
  w.member_string("architecture", value_name(c.architecture, kContextPredictorArchitectureNames));
  w.member_string("key_column", c.key_column);
  w.member_string("task_column", c.task_column);
  w.member_string("value_column", c.value_column);
  w.member_u64("context_k", c.context_k);
  w.member_u64("hidden_dim", c.hidden_dim);
  w.member_u64("num_heads", c.num_heads);
  w.member_u64("num_layers", c.num_layers);
  w.key("head");
  write_predictive_head(w, c.head);
  w.member_u64("epochs", c.epochs);
  w.member_f64("learning_rate", c.learning_rate);
  w.member_f64("grad_clip", c.grad_clip);
  w.member_f64("test_task_fraction", c.test_task_fraction);
  w.member_u64("min_task_count", c.min_task_count);
  w.member_u64("seed", c.seed);
  w.member_optional_string("embedding_table", c.embedding_table);
  w.end_object();
}

}  // namespace tavro::job::detail
