#pragma once

// The first text value of a row, for inputs that name an image or a
// document by a text column somewhere in the row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/arrow.h"

namespace tavro::store {

// The value of the first string column (Utf8, LargeUtf8, Utf8View) that is
// not null at the row; nothing when there is none. `row` lies within the
// columns' length.
std::optional<std::string> first_text_in_row(const std::vector<arrow::Array>& columns,
                                             std::int64_t row);

}  // namespace tavro::store
