#include "db/store/write/vector_error.h"

#include <cmath>

#include <fmt/format.h>

namespace tavro::store {
namespace {

std::string non_finite_text(float v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

TavroError vector_format_error(std::optional<std::string> label, std::string expected,
                               std::string found) {
  if (!label) return TavroError::Schema{"query", "query", std::move(expected), std::move(found)};
  return TavroError::IncompatibleFormat{fmt::format("{}.vector", *label), std::move(found),
                                        std::move(expected)};
}

TavroError VectorError::into_store_error() && {
  return std::visit(
      [](auto&& e) -> TavroError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NonFinite>) {
          return vector_format_error(
              std::move(e.label), "finite f32 components",
              fmt::format("component {} is {}", e.index, non_finite_text(e.value)));
        } else if constexpr (std::is_same_v<E, DimensionMismatch>) {
          return vector_format_error(std::move(e.label), fmt::format("{} dimensions", e.expected),
                                     fmt::format("{} dimensions", e.actual));
        } else {
          return TavroError::IncompatibleFormat{fmt::format("{}.vector", e.label),
                                                fmt::format("{} dimensions", e.actual),
                                                fmt::format("{} dimensions", e.expected)};
        }
      },
      std::move(value));
}

}  // namespace tavro::store
