// A training submission: the fine-tuning settings and the three training
// kinds of SubmitJob.

#include <utility>

#include <fmt/format.h>

#include "wire/convert/job_records.h"
#include "wire/convert/wire_fields.h"
#include "wire/error_detail.h"

namespace tavro::wire {

namespace pb = v1::training;
using detail::invalid;
using detail::take_strings;

namespace {

WireResult<std::optional<job::EmbeddingLoss>> embedding_loss_from_wire(
    const pb::FineTuneConfig& wire) {
  if (!wire.has_embedding_loss()) return std::nullopt;
  using K = job::EmbeddingLoss::Kind;
  const auto& loss = wire.embedding_loss();
  switch (loss.loss_case()) {
    case pb::EmbeddingLoss::kCoSent: return job::EmbeddingLoss{K::CoSent, 0};
    case pb::EmbeddingLoss::kTriplet:
      return job::EmbeddingLoss{K::Triplet, loss.triplet().margin()};
    case pb::EmbeddingLoss::kMultipleNegativesRanking:
      return job::EmbeddingLoss{K::MultipleNegativesRanking,
                                loss.multiple_negatives_ranking().temperature()};
    case pb::EmbeddingLoss::kAnglE: return job::EmbeddingLoss{K::AnglE, 0};
    case pb::EmbeddingLoss::kCosineMse: return job::EmbeddingLoss{K::CosineMse, 0};
    case pb::EmbeddingLoss::LOSS_NOT_SET: break;
  }
  return std::unexpected(invalid("embedding_loss is set but carries no variant"));
}

WireResult<std::optional<job::RegressionLoss>> regression_loss_from_wire(
    const pb::FineTuneConfig& wire) {
  if (!wire.has_regression_loss()) return std::nullopt;
  using K = job::RegressionLoss::Kind;
  const auto& loss = wire.regression_loss();
  switch (loss.loss_case()) {
    case pb::RegressionLoss::kGaussianNll: return job::RegressionLoss{K::GaussianNll, 0};
    case pb::RegressionLoss::kBetaNll:
      return job::RegressionLoss{K::BetaNll, loss.beta_nll().beta()};
    case pb::RegressionLoss::kCrps: return job::RegressionLoss{K::Crps, 0};
    case pb::RegressionLoss::kPinball: return job::RegressionLoss{K::Pinball, 0};
    case pb::RegressionLoss::LOSS_NOT_SET: break;
  }
  return std::unexpected(invalid("regression_loss is set but carries no variant"));
}

}  // namespace

job::FineTuneConfig default_fine_tune_config() {
  job::FineTuneConfig c;
  c.lora_rank = 8;
  c.lora_alpha = 16.0;
  c.lora_dropout = 0.05;
  c.learning_rate = 0.0002;
  c.epochs = 3;
  c.batch_size = 8;
  c.max_seq_length = 512;
  c.gradient_accumulation_steps = 1;
  c.validation_fraction = 0.1;
  c.early_stopping_patience = 3;
  c.warmup = job::Warmup::of_fraction(0.1);
  c.lr_schedule = job::LrSchedule::CosineDecay;
  c.early_stopping_metric = job::EarlyStoppingMetric::ValLoss;
  c.init_lora_weights = job::InitLoraWeights::ZerosB;
  c.backbone_dtype = job::BackboneDtype::F32;
  c.weight_decay = 0.01;
  c.max_grad_norm = 1.0;
  c.hard_negatives = job::HardNegativeConfig{false, 1, 1, 1};
  c.seed = 42;
  return c;
}

WireResult<job::FineTuneConfig> fine_tune_config_from_wire(pb::FineTuneConfig wire) {
  auto c = default_fine_tune_config();
  if (wire.has_lora_rank()) c.lora_rank = wire.lora_rank();
  if (wire.has_lora_alpha()) c.lora_alpha = wire.lora_alpha();
  if (wire.has_lora_dropout()) c.lora_dropout = wire.lora_dropout();
  if (wire.has_learning_rate()) c.learning_rate = wire.learning_rate();
  if (wire.has_epochs()) c.epochs = wire.epochs();
  if (wire.has_batch_size()) c.batch_size = wire.batch_size();
  if (wire.has_max_seq_length()) c.max_seq_length = wire.max_seq_length();
  auto embedding_loss = embedding_loss_from_wire(wire);
  if (!embedding_loss) return std::unexpected(embedding_loss.error());
  c.embedding_loss = *embedding_loss;
  if (wire.has_classification_loss()) {
    if (wire.classification_loss() != pb::CLASSIFICATION_LOSS_CROSS_ENTROPY)
      return std::unexpected(
          invalid("classification_loss is set but unspecified; omit it to auto-select"));
    c.classification_loss = job::ClassificationLoss::CrossEntropy;
  }
  if (wire.has_gradient_accumulation_steps())
    c.gradient_accumulation_steps = wire.gradient_accumulation_steps();
  if (wire.has_validation_fraction()) c.validation_fraction = wire.validation_fraction();
  if (wire.has_early_stopping_patience())
    c.early_stopping_patience = wire.early_stopping_patience();
  if (wire.warmup_case() == pb::FineTuneConfig::kSteps)
    c.warmup = job::Warmup::of_steps(wire.steps());
  else if (wire.warmup_case() == pb::FineTuneConfig::kFraction)
    c.warmup = job::Warmup::of_fraction(wire.fraction());
  switch (static_cast<int>(wire.lr_schedule())) {
    case pb::LR_SCHEDULE_UNSPECIFIED:
    case pb::LR_SCHEDULE_COSINE_DECAY: c.lr_schedule = job::LrSchedule::CosineDecay; break;
    case pb::LR_SCHEDULE_CONSTANT: c.lr_schedule = job::LrSchedule::Constant; break;
    case pb::LR_SCHEDULE_LINEAR_DECAY: c.lr_schedule = job::LrSchedule::LinearDecay; break;
    default: return std::unexpected(invalid("unknown lr_schedule"));
  }
  switch (static_cast<int>(wire.early_stopping_metric())) {
    case pb::EARLY_STOPPING_METRIC_UNSPECIFIED:
    case pb::EARLY_STOPPING_METRIC_VAL_LOSS:
      c.early_stopping_metric = job::EarlyStoppingMetric::ValLoss;
      break;
    case pb::EARLY_STOPPING_METRIC_TRAIN_LOSS:
      c.early_stopping_metric = job::EarlyStoppingMetric::TrainLoss;
      break;
    default: return std::unexpected(invalid("unknown early_stopping_metric"));
  }
  if (wire.target_modules_size() > 0)
    c.target_modules = take_strings(*wire.mutable_target_modules());
  if (wire.has_layers_to_transform())
    c.layers_to_transform = std::vector<std::uint64_t>(wire.layers_to_transform().layers().begin(),
                                                       wire.layers_to_transform().layers().end());
  if (wire.has_use_rslora()) c.use_rslora = wire.use_rslora();
  for (const auto& [module, rank] : wire.rank_pattern()) c.rank_pattern[module] = rank;
  switch (static_cast<int>(wire.init_lora_weights())) {
    case pb::INIT_LORA_WEIGHTS_UNSPECIFIED:
    case pb::INIT_LORA_WEIGHTS_ZEROS_B: c.init_lora_weights = job::InitLoraWeights::ZerosB; break;
    case pb::INIT_LORA_WEIGHTS_GAUSSIAN:
      c.init_lora_weights = job::InitLoraWeights::Gaussian;
      break;
    default: return std::unexpected(invalid("unknown init_lora_weights"));
  }
  // The wire numbers run f32, bf16, f16; the domain's f32, f16, bf16.
  switch (static_cast<int>(wire.backbone_dtype())) {
    case pb::BACKBONE_DTYPE_UNSPECIFIED:
    case pb::BACKBONE_DTYPE_F32: c.backbone_dtype = job::BackboneDtype::F32; break;
    case pb::BACKBONE_DTYPE_BF16: c.backbone_dtype = job::BackboneDtype::Bf16; break;
    case pb::BACKBONE_DTYPE_F16: c.backbone_dtype = job::BackboneDtype::F16; break;
    default: return std::unexpected(invalid("unknown backbone_dtype"));
  }
  if (wire.has_weight_decay()) c.weight_decay = wire.weight_decay();
  if (wire.has_max_grad_norm()) c.max_grad_norm = wire.max_grad_norm();
  if (wire.has_cached()) c.cached = wire.cached();
  if (wire.has_hard_negatives()) {
    const auto& h = wire.hard_negatives();
    c.hard_negatives.mine = h.mine();
    c.hard_negatives.k = h.has_k() ? h.k() : 1;
    c.hard_negatives.exclude_hops = h.has_exclude_hops() ? h.exclude_hops() : 1;
    c.hard_negatives.refresh_every = h.has_refresh_every() ? h.refresh_every() : 1;
  }
  if (wire.matryoshka_dims_size() > 0)
    c.matryoshka_dims.assign(wire.matryoshka_dims().begin(), wire.matryoshka_dims().end());
  auto regression_loss = regression_loss_from_wire(wire);
  if (!regression_loss) return std::unexpected(regression_loss.error());
  c.regression_loss = *regression_loss;
  if (wire.quantile_levels_size() > 0)
    c.quantile_levels.assign(wire.quantile_levels().begin(), wire.quantile_levels().end());
  if (wire.has_seed()) c.seed = wire.seed();
  if (wire.has_keep_last_n_checkpoints())
    c.keep_last_n_checkpoints = wire.keep_last_n_checkpoints();
  return c;
}

WireResult<job::FineTuneMethod> fine_tune_method_from_wire(int method) {
  if (method != pb::FINE_TUNE_METHOD_LORA)
    return std::unexpected(invalid("method must be specified"));
  return job::FineTuneMethod::Lora;
}

WireResult<job::TrainingCommon> training_common_from_wire(std::string base_model,
                                                          std::optional<pb::FineTuneConfig> config,
                                                          std::uint32_t world_size, int cache) {
  if (base_model.empty()) return std::unexpected(invalid("base_model is required"));
  job::TrainingCommon out;
  if (config) {
    auto converted = fine_tune_config_from_wire(std::move(*config));
    if (!converted) return std::unexpected(converted.error());
    out.config = std::move(*converted);
  } else {
    out.config = default_fine_tune_config();
  }
  out.world_size = world_size == 0 ? 1 : world_size;
  auto policy = cache_policy_from_wire(cache);
  if (!policy) return std::unexpected(policy.error());
  out.cache = *policy;
  out.base_model = std::move(base_model);
  return out;
}

namespace {

WireResult<job::TrainingCommon> common_of(v1::job::SubmitJobRequest& request) {
  std::optional<pb::FineTuneConfig> config;
  if (request.has_config()) config = std::move(*request.mutable_config());
  return training_common_from_wire(std::move(*request.mutable_base_model()), std::move(config),
                                   request.world_size(), request.cache());
}

WireResult<job::TrainingSpec> fine_tune_from_wire(v1::job::SubmitJobRequest& request) {
  auto common = common_of(request);
  if (!common) return std::unexpected(common.error());
  auto& spec = *request.mutable_fine_tune();
  if (spec.source().empty()) return std::unexpected(invalid("source is required"));
  if (spec.columns_size() == 0) return std::unexpected(invalid("columns is required"));
  auto method = fine_tune_method_from_wire(spec.method());
  if (!method) return std::unexpected(method.error());
  auto task = task_from_wire(spec.task());
  if (!task) return std::unexpected(task.error());
  return job::TrainingSpec{job::FineTune{std::move(*spec.mutable_source()),
                                         take_strings(*spec.mutable_columns()), *method, *task,
                                         std::move(*common)}};
}

WireResult<job::TrainingSpec> graph_fine_tune_from_wire(v1::job::SubmitJobRequest& request) {
  auto common = common_of(request);
  if (!common) return std::unexpected(common.error());
  auto& spec = *request.mutable_graph_fine_tune();
  if (!spec.has_sources())
    return std::unexpected(invalid("graph_fine_tune spec carries no sources"));
  if (!spec.has_sample_config())
    return std::unexpected(invalid("graph_fine_tune spec carries no sample_config"));
  auto& s = *spec.mutable_sources();
  job::GraphFineTuneSources sources;
  switch (s.edges_case()) {
    case pb::GraphFineTuneSources::kEdgeGraphTable:
      sources.edges = job::GraphEdgeTable{std::move(*s.mutable_edge_graph_table())};
      break;
    case pb::GraphFineTuneSources::kEdgeSource: {
      auto& e = *s.mutable_edge_source();
      sources.edges = job::GraphEdgeSource{std::move(*e.mutable_source_id()),
                                           std::move(*e.mutable_src_column()),
                                           std::move(*e.mutable_dst_column())};
      break;
    }
    case pb::GraphFineTuneSources::EDGES_NOT_SET:
      return std::unexpected(
          invalid("a graph fine-tune names its edges: edge_graph_table or edge_source"));
  }
  switch (static_cast<int>(s.provenance())) {
    case pb::EDGE_PROVENANCE_DECLARED: sources.provenance = job::EdgeProvenance::Declared; break;
    case pb::EDGE_PROVENANCE_SIMILARITY:
      sources.provenance = job::EdgeProvenance::Similarity;
      break;
    default: return std::unexpected(invalid("edge provenance must be DECLARED or SIMILARITY"));
  }
  sources.node_source = std::move(*s.mutable_node_source());
  sources.id_column = std::move(*s.mutable_id_column());
  sources.text_column = std::move(*s.mutable_text_column());
  const auto& w = spec.sample_config();
  job::GraphSampleConfig sample{
      w.walk_length(),    w.walks_per_node(), w.return_p(),      w.in_out_q(),
      w.hard_negatives(), w.exclude_hops(),   w.min_negatives(), w.seed()};
  return job::TrainingSpec{job::GraphFineTune{std::move(sources), sample, std::move(*common)}};
}

WireResult<job::TrainingSpec> context_predictor_from_wire(v1::job::SubmitJobRequest& request) {
  // One rank only. Refused with a configuration error's detail as well, so
  // a client can tell it from a malformed request.
  if (request.world_size() > 1) {
    auto text = fmt::format(
        "world_size = {} is not supported for a context_predictor job (the episodic "
        "meta-training loop runs on a single rank); submit it without a rank count or with "
        "world_size = 1",
        request.world_size());
    auto error = TavroError::config(text);
    return std::unexpected(
        status_with_tavro_error_detail(grpc::StatusCode::INVALID_ARGUMENT, std::move(text), error));
  }
  auto& spec = *request.mutable_context_predictor();
  if (!spec.has_predictor_spec())
    return std::unexpected(invalid("context_predictor spec carries no predictor_spec"));
  auto& w = *spec.mutable_predictor_spec();
  if (!w.has_head()) return std::unexpected(invalid("context predictor spec carries no head"));
  job::ContextPredictorTrainConfig c;
  switch (static_cast<int>(w.architecture())) {
    case pb::PREDICTOR_ARCHITECTURE_CNP:
      c.architecture = job::ContextPredictorArchitecture::Cnp;
      break;
    case pb::PREDICTOR_ARCHITECTURE_ATTN_CNP:
      c.architecture = job::ContextPredictorArchitecture::AttnCnp;
      break;
    case pb::PREDICTOR_ARCHITECTURE_TNP:
      c.architecture = job::ContextPredictorArchitecture::Tnp;
      break;
    default:
      return std::unexpected(
          invalid("context predictor architecture must be CNP, ATTN_CNP, or TNP"));
  }
  const auto& head = w.head();
  switch (head.head_case()) {
    case pb::PredictiveHead::kGaussian: {
      if (!head.gaussian().has_objective())
        return std::unexpected(invalid("gaussian predictive head carries no objective"));
      const auto& objective = head.gaussian().objective();
      using K = job::GaussianObjective::Kind;
      if (objective.objective_case() == pb::GaussianObjective::kNll)
        c.head = job::GaussianHead{job::GaussianObjective{K::Nll, objective.nll().beta()}};
      else if (objective.objective_case() == pb::GaussianObjective::kCrps)
        c.head = job::GaussianHead{job::GaussianObjective{K::Crps, 0}};
      else
        return std::unexpected(invalid("gaussian objective carries no nll or crps variant"));
      break;
    }
    case pb::PredictiveHead::kQuantile:
      c.head = job::QuantileHead{
          std::vector<double>(head.quantile().levels().begin(), head.quantile().levels().end())};
      break;
    case pb::PredictiveHead::HEAD_NOT_SET:
      return std::unexpected(invalid("predictive head carries no gaussian or quantile variant"));
  }
  c.model_id = std::move(*w.mutable_model_id());
  c.key_column = std::move(*w.mutable_key_column());
  c.task_column = std::move(*w.mutable_task_column());
  c.value_column = std::move(*w.mutable_value_column());
  c.context_k = w.context_k();
  c.hidden_dim = w.hidden_dim();
  c.num_heads = w.num_heads();
  c.num_layers = w.num_layers();
  c.epochs = w.epochs();
  c.learning_rate = w.learning_rate();
  c.grad_clip = w.grad_clip();
  c.test_task_fraction = w.test_task_fraction();
  c.min_task_count = w.min_task_count();
  c.seed = w.seed();
  if (w.has_embedding_table()) c.embedding_table = std::move(*w.mutable_embedding_table());
  return job::TrainingSpec{job::ContextPredictor{std::move(*spec.mutable_source()), std::move(c)}};
}

}  // namespace

WireResult<job::TrainingSpec> training_spec_from_wire(v1::job::SubmitJobRequest request) {
  switch (request.spec_case()) {
    case v1::job::SubmitJobRequest::kFineTune: return fine_tune_from_wire(request);
    case v1::job::SubmitJobRequest::kGraphFineTune: return graph_fine_tune_from_wire(request);
    case v1::job::SubmitJobRequest::kContextPredictor: return context_predictor_from_wire(request);
    case v1::job::SubmitJobRequest::SPEC_NOT_SET: break;
  }
  return std::unexpected(invalid("SubmitJob request carries no spec"));
}

}  // namespace tavro::wire
