#include "db/store/read/row_text.h"

namespace tavro::store {

std::optional<std::string> first_text_in_row(const std::vector<arrow::Array>& columns,
                                             std::int64_t row) {
  for (const auto& column : columns) {
    const auto id = column.type()->id();
    if (id != arrow::TypeId::Utf8 && id != arrow::TypeId::LargeUtf8 &&
        id != arrow::TypeId::Utf8View)
      continue;
    if (column.is_null(row)) continue;
    return std::string(column.bytes(row));
  }
  return std::nullopt;
}

}  // namespace tavro::store
