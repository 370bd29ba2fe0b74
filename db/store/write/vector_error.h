#pragma once

// How a vector that failed a check is reported, the same everywhere: an
// unlabelled vector (a client's query vector) is a Schema error of the
// pseudo-table "query"; a labelled one (a stored table, segment, node or
// candidate set) is an IncompatibleFormat error of "<label>.vector".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/tavro_error.h"
#include "numerics/vector_check.h"

namespace tavro::store {

struct VectorError {
  using NonFinite = numerics::VectorError::NonFinite;
  using DimensionMismatch = numerics::VectorError::DimensionMismatch;
  struct LabelledDimensionMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    std::string label;
  };
  std::variant<NonFinite, DimensionMismatch, LabelledDimensionMismatch> value;

  TavroError into_store_error() &&;

  // The refusal of one of the numerics' vector checks.
  static VectorError from_check(numerics::VectorError e) {
    return std::visit([](auto&& v) { return VectorError{std::move(v)}; }, std::move(e.value));
  }
};

TavroError vector_format_error(std::optional<std::string> label, std::string expected,
                               std::string found);

}  // namespace tavro::store
