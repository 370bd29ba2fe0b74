#pragma once

// The cosine distance every scorer of stored vectors uses (exact search,
// rescoring of index candidates, the graph pipelines), so that a distance
// means the same wherever it was computed: 1 − a·b / (|a|·|b|), in 32-bit
// arithmetic, and exactly 1 when the norms' product is below the float
// epsilon (a zero vector on either side, or two empty vectors).

#include <cstddef>
#include <span>

namespace tavro::numerics {

// 2^-23.
inline constexpr float kCosineEpsilon = 1.1920929e-7f;

// The lengths must be equal: callers check widths first. A mismatch is a
// caller fault and aborts with "cosine_distance: length mismatch (a vs b)".
float cosine_distance(std::span<const float> a, std::span<const float> b);

// cosine_distance(query, rows[i]) into out[i] for every row, each the same
// bits the one-row call gives (the same sums in the same order, eight rows
// side by side in vector lanes where the processor has AVX2). Every row
// holds query.size() values; out holds rows.size().
void cosine_distances(std::span<const float> query, std::span<const float* const> rows,
                      std::span<float> out);

// The distance from the pieces: the dot product and the two norms (square
// roots of the sums of squares), for callers that keep norms.
inline float cosine_from_parts(float dot, float norm_a, float norm_b) {
  const float d = norm_b * norm_a;
  if (d < kCosineEpsilon) return 1.0f;
  // A non-finite component makes d or dot NaN or infinite, and so the
  // distance NaN: callers refuse it rather than rank it.
  return 1.0f - dot / d;
}

}  // namespace tavro::numerics
