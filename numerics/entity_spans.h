#pragma once

// Named entities: decoding a model's per-token BIO label scores into spans
// over the input text, and entity-level precision, recall and F1 of
// predicted against gold spans. An entity's identity for matching is
// (label, start, end); its text and confidence play no part.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numerics/numerics_error.h"

namespace tavro::numerics {

// Fields in the order of their JSON keys.
struct Entity {
  std::string label;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::string text;
  float confidence = 0;
  bool operator==(const Entity&) const = default;
};

struct OpenSpan {
  std::string label;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t token_count = 0;
  float confidence_sum = 0;
};

// A span's text is empty when it reaches past the text or is out of order.
Entity finish_span(OpenSpan span, std::string_view text);

// One logits row per token; a token takes part when its mask is non-zero
// and its offsets are not (0, 0) (special tokens). Spans continue across
// tokens that take no part.
[[nodiscard]] NumericsResult<std::vector<Entity>> decode_bio_spans(
    const std::vector<std::vector<float>>& logits,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& offsets,
    const std::vector<std::int32_t>& mask, const std::map<std::uint32_t, std::string>& id2label,
    std::string_view text);

struct TypeMetrics {
  double precision = 0;
  double recall = 0;
  double f1 = 0;
  std::uint64_t support = 0;  // distinct gold entities of the type
  bool operator==(const TypeMetrics&) const = default;
};

struct EntityMetrics {
  std::map<std::string, TypeMetrics> per_type;
  double precision = 0;  // micro
  double recall = 0;
  double f1 = 0;
};

// Per-document lists, paired by position (callers build them in pairs).
EntityMetrics entity_metrics(const std::vector<std::vector<Entity>>& predicted,
                             const std::vector<std::vector<Entity>>& gold);

}  // namespace tavro::numerics
