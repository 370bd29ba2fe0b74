#pragma once

// What a trained adapter records about itself: `SavedAdapter`, stored as
// adapter_config.json beside adapter.safetensors. Internally tagged by
// "adapter_type": "encoder_adapters" (an AdapterConfig) or "projection_head"
// (a ProjectionHeadConfig). The writer gives the pretty layout with the
// members in declared order; the reader is the records' strict reader:
// unknown keys are skipped, a key given twice or a required one missing is
// refused.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/job/record_error.h"
#include "ai/job/training_config.h"
#include "ai/model/model_files.h"
#include "db/store/manifest/json_read.h"

namespace tavro::job {

using model::Tower;
inline constexpr std::array<std::string_view, 3> kTowerNames = {"text", "vision", "audio"};

struct AdapterConfig {
  std::string model_type;
  std::uint64_t lora_rank = 0;
  double lora_alpha = 0.0;
  bool use_rslora = false;
  std::vector<std::string> target_modules;
  std::optional<std::vector<std::uint64_t>> layers_to_transform;
  std::map<std::string, std::uint64_t> rank_pattern;
  BackboneDtype backbone_dtype = BackboneDtype::F32;
  std::optional<Tower> tower;
  bool operator==(const AdapterConfig&) const = default;
};

struct TargetScaler {
  double mean = 0.0;
  double std = 1.0;
  bool operator==(const TargetScaler&) const = default;
};

// The output distribution of a regression head.
struct DistributionForm {
  enum class Kind : std::uint8_t { Gaussian, Quantile };
  Kind kind = Kind::Gaussian;
  std::vector<double> levels;  // Quantile only
  bool operator==(const DistributionForm&) const = default;
};

struct ProjectionHeadConfig {
  std::uint64_t lora_rank = 0;
  double lora_alpha = 0.0;
  bool use_rslora = false;
  std::vector<std::string> head_layers;
  std::optional<TargetScaler> target_scaler;
  std::optional<DistributionForm> regression_form;
  bool operator==(const ProjectionHeadConfig&) const = default;
};

using SavedAdapter = std::variant<AdapterConfig, ProjectionHeadConfig>;
inline constexpr std::array<std::string_view, 2> kAdapterTypeNames = {"encoder_adapters",
                                                                      "projection_head"};

// The pretty JSON text of adapter_config.json.
std::string saved_adapter_json(const SavedAdapter& adapter);

std::expected<SavedAdapter, RecordError> read_saved_adapter(std::string_view document);

// The adapter bundle's own enumerations, from an already parsed value.
std::expected<Tower, RecordError> read_tower(const store::json::Value& value);
std::expected<DistributionForm, RecordError> read_distribution_form(
    const store::json::Value& value);

}  // namespace tavro::job
