#include "db/store/read/context_vector.h"

namespace tavro::store {
namespace {

TavroError not_a_vector(std::string_view table, const arrow::DataType& found) {
  return TavroError::Schema{std::string(table), "context_vector", "FixedSizeList<Float32>",
                            found.to_string()};
}

}  // namespace

Result<std::optional<std::vector<float>>> read_context_vector(
    const std::vector<arrow::RecordBatch>& batches, std::string_view table_name) {
  for (const auto& batch : batches) {
    if (batch.num_rows() == 0) continue;
    const arrow::Array& column = batch.column(0);
    const auto& type = *column.type();
    if (type.id() != arrow::TypeId::FixedSizeList) return fail(not_a_vector(table_name, type));
    if (column.is_null(0)) return std::optional<std::vector<float>>{};
    const auto& element = *type.value_field()->type();
    if (element.id() != arrow::TypeId::Float32) return fail(not_a_vector(table_name, element));
    const auto [begin, end] = column.list_range(0);
    const arrow::Array values = column.child(0);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(end - begin));
    for (std::int64_t i = begin; i < end; ++i) out.push_back(values.value<float>(i));
    return std::optional<std::vector<float>>(std::move(out));
  }
  return std::optional<std::vector<float>>{};
}

}  // namespace tavro::store
