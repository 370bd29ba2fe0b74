#pragma once

// The context vector of a context set, read out of the collected result of
// its pool aggregate query: the first column of the first row.

#include <optional>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

// Absent when no batch has a row or the first row's value is null. The
// column must be a fixed-size list of Float32: anything else is a Schema
// error naming the embedding table and "context_vector". Element validity
// is not consulted: the stored values are copied as they are.
[[nodiscard]] Result<std::optional<std::vector<float>>> read_context_vector(
    const std::vector<arrow::RecordBatch>& batches, std::string_view table_name);

}  // namespace tavro::store
