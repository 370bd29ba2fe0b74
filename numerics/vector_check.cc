#include "numerics/vector_check.h"

#include <cmath>

namespace tavro::numerics {

std::optional<std::size_t> first_non_finite(const float* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(values[i])) return i;
  return std::nullopt;
}

VectorResult<LabelledVector> check_finite(std::vector<float> vector,
                                          std::optional<std::string> label) {
  if (auto bad = first_non_finite(vector.data(), vector.size()))
    return std::unexpected(
        VectorError{VectorError::NonFinite{*bad, vector[*bad], std::move(label)}});
  return LabelledVector{std::move(vector), std::move(label)};
}

VectorResult<LabelledVector> check_dimension(LabelledVector v, std::uint64_t expected) {
  if (v.vector.size() != expected)
    return std::unexpected(
        VectorError{VectorError::DimensionMismatch{expected, v.vector.size(), std::move(v.label)}});
  return v;
}

VectorResult<LabelledVector> check_vector(std::vector<float> vector, std::uint64_t expected,
                                          std::optional<std::string> label) {
  auto finite = check_finite(std::move(vector), std::move(label));
  if (!finite) return finite;
  return check_dimension(std::move(*finite), expected);
}

}  // namespace tavro::numerics
