// The range and cross-field checks of the training records. Each check stops
// at the first broken rule; the order is part of the contract, since a client
// that breaks two rules is told the earlier one.

#include <cmath>

#include <fmt/format.h>

#include "ai/job/float_text.h"
#include "ai/job/training_config.h"

namespace tavro::job {
namespace {

std::unexpected<TavroError> refuse(std::string text) {
  return fail(TavroError::FineTune{std::move(text)});
}

// Within [0, 1); NaN is outside.
bool in_unit_half_open(double v) {
  return v >= 0.0 && v < 1.0;
}
// Strictly within (0, 1); NaN is outside.
bool in_unit_open(double v) {
  return v > 0.0 && v < 1.0;
}

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}

}  // namespace

bool has_zero_entry(const std::vector<std::uint64_t>& values) {
  for (auto v : values)
    if (v == 0) return true;
  return false;
}

bool has_non_ascending_pair(const std::vector<double>& values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i - 1] >= values[i]) return true;
  return false;
}

Status FineTuneConfig::validate() const {
  if (lora_rank == 0) return refuse("lora_rank must be > 0");
  if (warmup.kind == Warmup::Kind::Fraction && !in_unit_half_open(warmup.fraction))
    return refuse(
        fmt::format("warmup fraction must be in [0, 1), got {}", float_text(warmup.fraction)));
  if (!(lora_alpha > 0)) return refuse("lora_alpha must be > 0");
  if (!in_unit_half_open(lora_dropout)) return refuse("lora_dropout must be in [0.0, 1.0)");
  if (!(learning_rate > 0)) return refuse("learning_rate must be > 0");
  if (epochs == 0) return refuse("epochs must be > 0");
  if (batch_size == 0) return refuse("batch_size must be > 0");
  if (gradient_accumulation_steps == 0) return refuse("gradient_accumulation_steps must be > 0");
  if (!std::isfinite(max_grad_norm))
    return refuse(fmt::format("max_grad_norm must be finite, got {}", float_text(max_grad_norm)));
  if (!in_unit_half_open(validation_fraction))
    return refuse("validation_fraction must be in [0.0, 1.0)");
  if (early_stopping_patience == 0) return refuse("early_stopping_patience must be > 0");
  if (validation_fraction == 0 && early_stopping_metric == EarlyStoppingMetric::ValLoss)
    return refuse(
        "early_stopping_metric=val_loss requires validation_fraction > 0; set "
        "early_stopping_metric=train_loss to train on the whole dataset, or raise "
        "validation_fraction to hold out a split");
  if (hard_negatives.mine) {
    if (hard_negatives.k == 0) return refuse("hard_negatives.k must be > 0 when mining is enabled");
    if (hard_negatives.refresh_every == 0)
      return refuse("hard_negatives.refresh_every must be > 0 when mining is enabled");
  }
  if (has_zero_entry(matryoshka_dims)) return refuse("matryoshka_dims entries must all be > 0");
  if (regression_loss && regression_loss->kind == RegressionLoss::Kind::BetaNll &&
      !(regression_loss->beta >= 0.0 && regression_loss->beta <= 1.0))
    return refuse("regression_loss BetaNll beta must be in [0.0, 1.0]");
  if (regression_loss && regression_loss->kind == RegressionLoss::Kind::Pinball) {
    if (quantile_levels.empty())
      return refuse("Pinball regression loss requires at least one quantile level");
    for (double level : quantile_levels)
      if (!in_unit_open(level)) return refuse("quantile_levels must lie strictly in (0, 1)");
    if (has_non_ascending_pair(quantile_levels))
      return refuse("quantile_levels must be strictly ascending");
  }
  if (keep_last_n_checkpoints && *keep_last_n_checkpoints == 0)
    return refuse(
        "keep_last_n_checkpoints=0 is ambiguous; omit the field to disable per-epoch "
        "checkpointing entirely (the default), or set it to a value >= 1 to enable it and retain "
        "a rolling window (>= epochs retains every epoch)");
  return {};
}

Status GraphSampleConfig::validate() const {
  if (walk_length == 0) return refuse("graph walk_length must be >= 1");
  if (walks_per_node == 0) return refuse("graph walks_per_node must be >= 1");
  if (!positive_finite(return_p))
    return refuse(
        fmt::format("graph return_p must be > 0 and finite (was {})", float_text(return_p)));
  if (!positive_finite(in_out_q))
    return refuse(
        fmt::format("graph in_out_q must be > 0 and finite (was {})", float_text(in_out_q)));
  if (exclude_hops == 0)
    return refuse("graph exclude_hops must be >= 1 (the false-negative guard)");
  if (min_negatives == 0) return refuse("graph min_negatives must be >= 1 (collapse guard)");
  return {};
}

Status GraphSampleConfig::for_fine_tune() const {
  if (auto st = validate(); !st) return st;
  if (hard_negatives > 1)
    return refuse(fmt::format(
        "graph hard_negatives must be 0 or 1 for a fine-tune (was {}): a training row carries "
        "one explicit hard negative beside its in-batch negatives",
        hard_negatives));
  return {};
}

namespace {

// At least one level, each strictly inside (0, 1), strictly ascending; all
// levels are range-checked before any ordering check. The training record
// and a stored head word the three refusals each in their own way.
struct LevelTexts {
  std::string_view empty, range, order;
};
constexpr LevelTexts kTrainingLevels{"Quantile head requires at least one level",
                                     "Quantile levels must lie strictly in (0, 1)",
                                     "Quantile levels must be strictly ascending"};
constexpr LevelTexts kStoredLevels{"quantile distribution head requires at least one level",
                                   "quantile levels must lie strictly in (0, 1)",
                                   "quantile levels must be strictly ascending"};

const std::string_view* broken_level_rule(const std::vector<double>& levels,
                                          const LevelTexts& texts) {
  if (levels.empty()) return &texts.empty;
  for (double level : levels)
    if (!in_unit_open(level)) return &texts.range;
  for (std::size_t i = 1; i < levels.size(); ++i)
    if (!(levels[i] > levels[i - 1])) return &texts.order;
  return nullptr;
}

}  // namespace

Status ContextPredictorTrainConfig::validate() const {
  if (const auto* q = std::get_if<QuantileHead>(&head))
    if (const auto* broken = broken_level_rule(q->levels, kTrainingLevels))
      return refuse(std::string(*broken));
  if (context_k == 0) return refuse("context_k must be at least 1");
  if (epochs == 0) return refuse("epochs must be at least 1");
  if (!in_unit_open(test_task_fraction))
    return refuse("test_task_fraction must lie strictly in (0, 1)");
  if (min_task_count < 2)
    return refuse("min_task_count must be at least 2 (one task each for train and test)");
  if (architecture != ContextPredictorArchitecture::Cnp &&
      (num_heads == 0 || hidden_dim % num_heads != 0))
    return refuse(fmt::format("num_heads ({}) must be non-zero and divide hidden_dim ({})",
                              num_heads, hidden_dim));
  return {};
}

Result<std::vector<double>> check_quantile_levels(const std::vector<store::json::Value>& levels) {
  using K = store::json::Value::Kind;
  std::vector<double> out;
  out.reserve(levels.size());
  for (const auto& v : levels) {
    switch (v.kind) {
      case K::Unsigned: out.push_back(static_cast<double>(v.unsigned_value)); break;
      case K::Signed: out.push_back(static_cast<double>(v.signed_value)); break;
      case K::Float: out.push_back(v.float_value); break;
      default:
        return fail(
            TavroError::Inference{"context predictor config: quantile level is not a number"});
    }
  }
  return out;
}

Result<PredictiveHead> parse_predictor_head(const store::json::Value& head) {
  using K = store::json::Value::Kind;
  const store::json::Value* kind = nullptr;
  const store::json::Value* levels = nullptr;
  if (head.kind == K::Object)
    for (const auto& m : head.members) {
      if (m.key == "kind" && !kind) kind = &m.value;
      if (m.key == "levels" && !levels) levels = &m.value;
    }
  const bool gaussian = kind && kind->kind == K::String && kind->text == "gaussian";
  const bool quantile = kind && kind->kind == K::String && kind->text == "quantile";
  if (!gaussian && !quantile)
    return fail(TavroError::Inference{
        "context predictor config: head form is neither gaussian nor quantile"});
  if (gaussian) return PredictiveHead{GaussianHead{}};
  if (!levels || levels->kind != K::Array)
    return fail(TavroError::Inference{"context predictor config: quantile head missing levels"});
  auto checked = check_quantile_levels(levels->items);
  if (!checked) return fail(std::move(checked.error()));
  if (const auto* broken = broken_level_rule(*checked, kStoredLevels))
    return fail(TavroError::Inference{std::string(*broken)});
  return PredictiveHead{QuantileHead{std::move(*checked)}};
}

}  // namespace tavro::job
