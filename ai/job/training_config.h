#pragma once

// The training records of a job spec: the settings the two
// fine-tune kinds share (TrainingCommon with its FineTuneConfig), where a
// graph fine-tune reads its graph and how it samples pairs, and the settings
// of a context-predictor training. They are stored inside jobs.spec, so the
// member names, their order, the value names and the defaults below are a
// stored format. Reading checks JSON types only; ranges (a validation
// fraction within 0..1, ascending quantile levels) belong to the code that
// validates and runs a training.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/job/spec_values.h"
#include "base/tavro_error.h"
#include "db/store/manifest/json_read.h"

namespace tavro::job {

// A loss with an optional number: the triplet margin, the ranking
// temperature, the beta of beta-NLL. Values without content hold 0.
struct EmbeddingLoss {
  enum class Kind : std::uint8_t { CoSent, Triplet, MultipleNegativesRanking, AnglE, CosineMse };
  Kind kind = Kind::CoSent;
  double parameter = 0;  // margin (Triplet), temperature (MultipleNegativesRanking)
  bool operator==(const EmbeddingLoss&) const = default;
};
inline constexpr std::array<std::string_view, 5> kEmbeddingLossNames = {
    "co_sent", "triplet", "multiple_negatives_ranking", "angl_e", "cosine_mse"};

enum class ClassificationLoss : std::uint8_t { CrossEntropy };
inline constexpr std::array<std::string_view, 1> kClassificationLossNames = {"cross_entropy"};

struct RegressionLoss {
  enum class Kind : std::uint8_t { GaussianNll, BetaNll, Crps, Pinball };
  Kind kind = Kind::GaussianNll;
  double beta = 0;  // BetaNll only
  bool operator==(const RegressionLoss&) const = default;
};
inline constexpr std::array<std::string_view, 4> kRegressionLossNames = {"gaussian_nll", "beta_nll",
                                                                         "crps", "pinball"};

// The learning-rate warm-up: a number of steps or a fraction of the run.
struct Warmup {
  enum class Kind : std::uint8_t { Steps, Fraction };
  Kind kind = Kind::Steps;
  std::uint64_t steps = 0;
  double fraction = 0;
  static Warmup of_steps(std::uint64_t n) { return {Kind::Steps, n, 0}; }
  static Warmup of_fraction(double f) { return {Kind::Fraction, 0, f}; }
  bool operator==(const Warmup&) const = default;
};
inline constexpr std::array<std::string_view, 2> kWarmupNames = {"steps", "fraction"};

enum class LrSchedule : std::uint8_t { Constant, CosineDecay, LinearDecay };
inline constexpr std::array<std::string_view, 3> kLrScheduleNames = {"constant", "cosine_decay",
                                                                     "linear_decay"};

enum class EarlyStoppingMetric : std::uint8_t { ValLoss, TrainLoss };
inline constexpr std::array<std::string_view, 2> kEarlyStoppingMetricNames = {"val_loss",
                                                                              "train_loss"};

enum class InitLoraWeights : std::uint8_t { ZerosB, Gaussian };
inline constexpr std::array<std::string_view, 2> kInitLoraWeightsNames = {"zeros_b", "gaussian"};

enum class BackboneDtype : std::uint8_t { F32, F16, Bf16 };
inline constexpr std::array<std::string_view, 3> kBackboneDtypeNames = {"f32", "f16", "bf16"};

struct HardNegativeConfig {
  bool mine = false;
  std::uint64_t k = 1;
  std::uint64_t exclude_hops = 1;
  std::uint64_t refresh_every = 1;
  bool operator==(const HardNegativeConfig&) const = default;
};

// The fine-tuning hyper-parameters, in their stored order. The members
// without a default initialiser here are required when read.
struct FineTuneConfig {
  std::uint64_t lora_rank = 0;
  double lora_alpha = 0;
  double lora_dropout = 0;
  double learning_rate = 0;
  std::uint64_t epochs = 0;
  std::uint64_t batch_size = 0;
  std::uint64_t max_seq_length = 0;
  std::optional<EmbeddingLoss> embedding_loss;
  std::optional<ClassificationLoss> classification_loss;
  std::optional<RegressionLoss> regression_loss;
  std::vector<double> quantile_levels;
  std::uint64_t gradient_accumulation_steps = 0;
  double validation_fraction = 0;
  std::uint64_t early_stopping_patience = 0;
  Warmup warmup;
  LrSchedule lr_schedule = LrSchedule::Constant;
  EarlyStoppingMetric early_stopping_metric = EarlyStoppingMetric::ValLoss;
  std::vector<std::string> target_modules;
  std::optional<std::vector<std::uint64_t>> layers_to_transform;
  bool use_rslora = false;
  // A per-module adapter rank. Ordered, so that one record writes one text.
  std::map<std::string, std::uint64_t> rank_pattern;
  InitLoraWeights init_lora_weights = InitLoraWeights::ZerosB;
  BackboneDtype backbone_dtype = BackboneDtype::F32;
  double weight_decay = 0.01;
  double max_grad_norm = 1.0;
  bool cached = false;  // the cached-gradient (GradCache) training mode
  HardNegativeConfig hard_negatives;
  std::vector<std::uint64_t> matryoshka_dims;
  std::uint64_t seed = 42;
  std::optional<std::uint32_t> keep_last_n_checkpoints;
  bool operator==(const FineTuneConfig&) const = default;

  // Ranges and cross-field rules, checked in a fixed order; the first
  // broken rule is the FineTune refusal. Admission runs it before a training
  // job is written, so a refused record never reaches a worker.
  [[nodiscard]] Status validate() const;
};

// Does some entry equal 0? Stops at the first.
bool has_zero_entry(const std::vector<std::uint64_t>& values);
// Is some entry >= the one right after it? A pair holding a NaN never counts.
bool has_non_ascending_pair(const std::vector<double>& values);

struct TrainingCommon {
  std::string base_model;  // reference of the model to fine-tune
  FineTuneConfig config;
  std::uint32_t world_size = 1;  // ranks that train together
  CachePolicy cache = CachePolicy::Bypass;
  bool operator==(const TrainingCommon&) const = default;
};

// The edges of a graph fine-tune: a table, or a registered source.
struct GraphEdgeTable {
  std::string table;
  bool operator==(const GraphEdgeTable&) const = default;
};
struct GraphEdgeSource {
  std::string source;
  std::string src_column;
  std::string dst_column;
  bool operator==(const GraphEdgeSource&) const = default;
};
using GraphEdges = std::variant<GraphEdgeTable, GraphEdgeSource>;
inline constexpr std::array<std::string_view, 2> kGraphEdgesNames = {"table", "source"};

enum class EdgeProvenance : std::uint8_t { Declared, Similarity };
inline constexpr std::array<std::string_view, 2> kEdgeProvenanceNames = {"Declared", "Similarity"};

struct GraphFineTuneSources {
  std::string node_source;
  std::string id_column;
  std::string text_column;
  GraphEdges edges;
  EdgeProvenance provenance = EdgeProvenance::Declared;
  bool operator==(const GraphFineTuneSources&) const = default;
};

struct GraphSampleConfig {
  std::uint64_t walk_length = 0;
  std::uint64_t walks_per_node = 0;
  double return_p = 0;
  double in_out_q = 0;
  std::uint64_t hard_negatives = 0;
  std::uint64_t exclude_hops = 0;
  std::uint64_t min_negatives = 0;
  std::uint64_t seed = 0;
  bool operator==(const GraphSampleConfig&) const = default;

  // The sampler's own rules, first broken one refused (FineTune).
  [[nodiscard]] Status validate() const;
  // validate, then at most one hard negative: a training row carries one.
  [[nodiscard]] Status for_fine_tune() const;
};

enum class ContextPredictorArchitecture : std::uint8_t { Cnp, AttnCnp, Tnp };
inline constexpr std::array<std::string_view, 3> kContextPredictorArchitectureNames = {
    "Cnp", "AttnCnp", "Tnp"};

struct GaussianObjective {
  enum class Kind : std::uint8_t { Nll, Crps };
  Kind kind = Kind::Nll;
  double beta = 0;  // Nll only
  bool operator==(const GaussianObjective&) const = default;
};
inline constexpr std::array<std::string_view, 2> kGaussianObjectiveNames = {"Nll", "Crps"};

struct GaussianHead {
  GaussianObjective objective;
  bool operator==(const GaussianHead&) const = default;
};
struct QuantileHead {
  std::vector<double> levels;
  bool operator==(const QuantileHead&) const = default;
};
using PredictiveHead = std::variant<GaussianHead, QuantileHead>;
inline constexpr std::array<std::string_view, 2> kPredictiveHeadNames = {"Gaussian", "Quantile"};

struct ContextPredictorTrainConfig {
  std::string model_id;
  ContextPredictorArchitecture architecture = ContextPredictorArchitecture::Cnp;
  std::string key_column;
  std::string task_column;
  std::string value_column;
  std::uint64_t context_k = 0;
  std::uint64_t hidden_dim = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_layers = 0;
  PredictiveHead head;
  std::uint64_t epochs = 0;
  double learning_rate = 0;
  double grad_clip = 0;
  double test_task_fraction = 0;
  std::uint64_t min_task_count = 0;
  std::uint64_t seed = 0;
  std::optional<std::string> embedding_table;
  bool operator==(const ContextPredictorTrainConfig&) const = default;

  // Run at submission and again when a worker picks the job up.
  [[nodiscard]] Status validate() const;
};

// The head object stored with a trained predictor, {"kind": "gaussian"} or
// {"kind": "quantile", "levels": [...]}; serving needs only the head's
// shape, so the Gaussian form carries no objective. Refusals are Inference.
[[nodiscard]] Result<PredictiveHead> parse_predictor_head(const store::json::Value& head);

// Every element of a stored levels list must be a number; the first that is
// not ends the walk (Inference).
[[nodiscard]] Result<std::vector<double>> check_quantile_levels(
    const std::vector<store::json::Value>& levels);

}  // namespace tavro::job
