#pragma once

// The refusal every statistics and scoring function of this folder returns
// instead of a result: a bad input (with its message) or two lengths that
// disagree. Callers turn it into their own error with its display text.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace tavro::numerics {

struct NumericsError {
  struct InvalidInput {
    std::string message;
  };
  struct DimensionMismatch {
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
  };
  std::variant<InvalidInput, DimensionMismatch> value;

  static NumericsError invalid(std::string message) {
    return NumericsError{InvalidInput{std::move(message)}};
  }
  // "invalid input: {}" or "dimension mismatch: expected {}, got {}".
  std::string display() const;
};

template <typename T>
using NumericsResult = std::expected<T, NumericsError>;

inline std::unexpected<NumericsError> refuse(std::string message) {
  return std::unexpected(NumericsError::invalid(std::move(message)));
}

}  // namespace tavro::numerics
