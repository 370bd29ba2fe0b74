#pragma once

// Internal to platform/tokenizers. Reading the fields of a component's JSON
// object the way the files write them: a flag falls back to its default
// when absent or null, a list of components is read in order and its first
// refusal ends the read.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/tavro_error.h"

namespace tavro::tokenizers {

inline bool flag(const nlohmann::json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The field `key` of an object, without copying it; null when absent.
inline const nlohmann::json& field(const nlohmann::json& j, const char* key) {
  static const nlohmann::json null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

template <typename T, typename Parse>
Result<std::vector<std::unique_ptr<T>>> parse_list(const nlohmann::json& j, const char* key,
                                                   Parse parse) {
  std::vector<std::unique_ptr<T>> parts;
  for (const auto& part : j.value(key, nlohmann::json::array())) {
    auto p = parse(part);
    if (!p) return std::unexpected(std::move(p.error()));
    parts.push_back(std::move(*p));
  }
  return parts;
}

}  // namespace tavro::tokenizers
