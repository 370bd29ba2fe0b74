#pragma once

// The order check a training-set sink puts in front of an input that must
// already be in its committed order: within one batch, the values of the
// order column (unsigned 64-bit) never fall. Order across batches is not
// checked; a batch without the column, or with a column of another type,
// passes. The sink never sorts.

#include <optional>
#include <string>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

[[nodiscard]] Status check_batch_order(const arrow::RecordBatch& batch,
                                       const std::optional<std::string>& column);

}  // namespace tavro::store
