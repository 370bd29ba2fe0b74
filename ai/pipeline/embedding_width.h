#pragma once

// The width rules embedding generation and query encoding share: a table is
// written, and a query vector served, at the model's full width or at a
// narrower one asked for; never at 0 and never wider than the model gives.
// A narrowed vector is re-normalised to unit length so that cosine scores
// stay comparable with full-width ones.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::pipeline {

// The width a table of `full_width` is written at. Config "cannot serve {}
// dimensions of '{}', whose embeddings are {} wide" for 0 or a width above
// the full one.
[[nodiscard]] Result<std::uint64_t> resolve_served_width(std::string_view table_name,
                                                         std::uint64_t full_width,
                                                         std::optional<std::uint64_t> requested);

// No width (or the vector's own) returns the vector unchanged; a narrower
// one its first components rescaled to unit length (an all-zero prefix
// stays as it is). The label names the vector in the refusal.
[[nodiscard]] Result<std::vector<float>> truncate_to_dimensions(std::string_view label,
                                                                std::vector<float> vector,
                                                                std::optional<std::uint64_t> width);

}  // namespace tavro::pipeline
