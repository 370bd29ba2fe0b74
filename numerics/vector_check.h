#pragma once

// The checks every path that accepts a query or stored vector runs before
// using it. A refusal carries the vector's label (a table, segment or
// candidate set; none for a client's query vector) so that the caller's
// message can name it; callers turn it into their own error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavro::numerics {

struct LabelledVector {
  std::vector<float> vector;
  std::optional<std::string> label;
};

struct VectorError {
  // The first component, in index order, that is NaN or infinite.
  struct NonFinite {
    std::uint64_t index = 0;
    float value = 0;
    std::optional<std::string> label;
  };
  struct DimensionMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    std::optional<std::string> label;
  };
  std::variant<NonFinite, DimensionMismatch> value;
};

template <typename T>
using VectorResult = std::expected<T, VectorError>;

[[nodiscard]] VectorResult<LabelledVector> check_finite(std::vector<float> vector,
                                                        std::optional<std::string> label);
[[nodiscard]] VectorResult<LabelledVector> check_dimension(LabelledVector v,
                                                           std::uint64_t expected);
// Finiteness first: a vector with both faults is reported as NonFinite.
[[nodiscard]] VectorResult<LabelledVector> check_vector(std::vector<float> vector,
                                                        std::uint64_t expected,
                                                        std::optional<std::string> label);

// The index of the first non-finite component, if any; for callers that
// only need to know.
std::optional<std::size_t> first_non_finite(const float* values, std::size_t n);

}  // namespace tavro::numerics
