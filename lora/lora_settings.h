#pragma once

// The adapter settings a tower builder consults at every linear site
// (LoraSettings), what a trained adapter records about itself
// (AdapterConfig), and the two rules that pick targets and ranks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/job/saved_adapter.h"

namespace tavro::lora {

using job::BackboneDtype;
using model::Tower;

struct LoraSettings {
  std::optional<float> dropout;
  std::vector<std::string> target_modules;
  std::optional<std::vector<std::uint64_t>> layers_to_transform;
  std::map<std::string, std::uint64_t> rank_pattern;
  std::uint64_t lora_rank = 0;
  double lora_alpha = 0.0;
  std::uint64_t init_seed = 0;
  std::uint64_t dropout_seed = 0;
  bool use_rslora = false;
  bool gaussian = false;

  // Adapts nothing: no site is a target without target modules.
  static LoraSettings defaults() { return {}; }
};

// Whether the site at `path` (with its layer index, when it has one) gets
// an adapter. An entry matches when it equals the path or is a byte suffix of
// it, with no "." boundary required; "all-linear" matches every site.
bool matches_target_module(std::string_view path, std::optional<std::uint64_t> layer,
                           const std::vector<std::string>& target_modules,
                           const std::optional<std::vector<std::uint64_t>>& layers_to_transform);

// The rank of a target: the rank of a rank_pattern key occurring in the path
// (the longest such key, equal lengths by byte order), else lora_rank.
std::uint64_t rank_for_module(std::string_view path, std::uint64_t lora_rank,
                              const std::map<std::string, std::uint64_t>& rank_pattern);

using job::AdapterConfig;

// The record of a trained adapter: the settings' rank, alpha, scaling and
// targets, no tower (the caller names one for a tower-specific run).
AdapterConfig adapter_config_from_settings(std::string model_type, const LoraSettings& settings,
                                           BackboneDtype backbone_dtype);

}  // namespace tavro::lora
