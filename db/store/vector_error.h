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

namespace tavro::store {

struct VectorError {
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
  struct LabelledDimensionMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    std::string label;
  };
  std::variant<NonFinite, DimensionMismatch, LabelledDimensionMismatch> value;

  TavroError into_store_error() &&;
};

TavroError vector_format_error(std::optional<std::string> label, std::string expected,
                               std::string found);

}  // namespace tavro::store
