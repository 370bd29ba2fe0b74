#include "numerics/numerics_error.h"

#include <fmt/format.h>

namespace tavro::numerics {

std::string NumericsError::display() const {
  if (const auto* invalid = std::get_if<InvalidInput>(&value))
    return fmt::format("invalid input: {}", invalid->message);
  const auto& dims = std::get<DimensionMismatch>(value);
  return fmt::format("dimension mismatch: expected {}, got {}", dims.expected, dims.got);
}

}  // namespace tavro::numerics
