#include "lora/lora_settings.h"

#include <algorithm>

namespace tavro::lora {

bool matches_target_module(std::string_view path, std::optional<std::uint64_t> layer,
                           const std::vector<std::string>& target_modules,
                           const std::optional<std::vector<std::uint64_t>>& layers_to_transform) {
  if (layers_to_transform) {
    if (!layer) return false;
    if (std::find(layers_to_transform->begin(), layers_to_transform->end(), *layer) ==
        layers_to_transform->end()) {
      return false;
    }
  }
  if (target_modules.empty()) return false;
  for (const auto& entry : target_modules)
    if (entry == "all-linear") return true;
  for (const auto& entry : target_modules)
    if (path.ends_with(entry)) return true;
  return false;
}

std::uint64_t rank_for_module(std::string_view path, std::uint64_t lora_rank,
                              const std::map<std::string, std::uint64_t>& rank_pattern) {
  // The map iterates in byte order, so the first of the longest keys found
  // is the byte-order first among equals.
  const std::pair<const std::string, std::uint64_t>* best = nullptr;
  for (const auto& entry : rank_pattern) {
    if (path.find(entry.first) == std::string_view::npos) continue;
    if (!best || entry.first.size() > best->first.size()) best = &entry;
  }
  return best ? best->second : lora_rank;
}

AdapterConfig adapter_config_from_settings(std::string model_type, const LoraSettings& settings,
                                           BackboneDtype backbone_dtype) {
  AdapterConfig c;
  c.model_type = std::move(model_type);
  c.lora_rank = settings.lora_rank;
  c.lora_alpha = settings.lora_alpha;
  c.use_rslora = settings.use_rslora;
  c.target_modules = settings.target_modules;
  c.layers_to_transform = settings.layers_to_transform;
  c.rank_pattern = settings.rank_pattern;
  c.backbone_dtype = backbone_dtype;
  return c;
}

}  // namespace tavro::lora
