#include "query/inference/output_columns.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "query/inference/output_adapters.h"

namespace tavro::query {

namespace {

arrow::Array plain_array(arrow::DataTypePtr type, std::uint64_t rows,
                         std::vector<arrow::BufferPtr> buffers) {
  auto data = std::make_shared<arrow::ArrayData>();
  data->type = std::move(type);
  data->length = static_cast<std::int64_t>(rows);
  data->buffers = std::move(buffers);
  return arrow::Array(std::move(data));
}

// Integer keys as decimal text, written straight into the buffers; the
// keys' nulls stay nulls.
template <typename T>
arrow::Array integer_text_array(const arrow::Array& keys) {
  const auto rows = static_cast<std::uint64_t>(keys.length());
  auto offsets =
      arrow::Buffer::allocate(static_cast<std::int64_t>((rows + 1) * sizeof(std::int32_t)));
  auto* o = offsets->mutable_as<std::int32_t>();
  std::string digits;
  digits.reserve(rows * 8);
  char buf[32];
  o[0] = 0;
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (!keys.is_null(static_cast<std::int64_t>(i))) {
      auto r = std::to_chars(buf, buf + sizeof buf, keys.value<T>(static_cast<std::int64_t>(i)));
      digits.append(buf, r.ptr);
    }
    o[i + 1] = static_cast<std::int32_t>(digits.size());
  }
  auto data = arrow::Buffer::copy_of(digits.data(), static_cast<std::int64_t>(digits.size()));
  std::vector<bool> valid;
  std::int64_t null_count = 0;
  arrow::BufferPtr validity;
  if (keys.null_count() > 0) {
    for (std::uint64_t i = 0; i < rows; ++i)
      valid.push_back(keys.is_valid(static_cast<std::int64_t>(i)));
    validity = arrow::make_validity(valid, &null_count);
  }
  auto array = plain_array(arrow::utf8(), rows, {validity, std::move(offsets), std::move(data)});
  std::const_pointer_cast<arrow::ArrayData>(array.data())->null_count = null_count;
  return array;
}

}  // namespace

arrow::Array plain_uint64_array(std::span<const std::uint64_t> values) {
  auto buffer = arrow::Buffer::allocate(static_cast<std::int64_t>(values.size_bytes()));
  std::copy(values.begin(), values.end(), buffer->mutable_as<std::uint64_t>());
  return plain_array(arrow::uint64(), values.size(), {nullptr, std::move(buffer)});
}

arrow::Array plain_uint32_array(std::span<const std::uint32_t> values) {
  auto buffer = arrow::Buffer::allocate(static_cast<std::int64_t>(values.size_bytes()));
  std::copy(values.begin(), values.end(), buffer->mutable_as<std::uint32_t>());
  return plain_array(arrow::uint32(), values.size(), {nullptr, std::move(buffer)});
}

arrow::Array repeated_float_array(float value, std::uint64_t rows) {
  auto buffer = arrow::Buffer::allocate(static_cast<std::int64_t>(rows * sizeof(float)));
  std::fill_n(buffer->mutable_as<float>(), rows, value);
  return plain_array(arrow::float32(), rows, {nullptr, std::move(buffer)});
}

arrow::Array repeated_text_array(std::string_view text, std::uint64_t rows) {
  auto offsets =
      arrow::Buffer::allocate(static_cast<std::int64_t>((rows + 1) * sizeof(std::int32_t)));
  auto* o = offsets->mutable_as<std::int32_t>();
  for (std::uint64_t i = 0; i <= rows; ++i) o[i] = static_cast<std::int32_t>(i * text.size());
  auto data = arrow::Buffer::allocate(static_cast<std::int64_t>(rows * text.size()));
  for (std::uint64_t i = 0; i < rows; ++i)
    std::copy(text.begin(), text.end(), data->mutable_data() + i * text.size());
  return plain_array(arrow::utf8(), rows, {nullptr, std::move(offsets), std::move(data)});
}

std::vector<arrow::FieldPtr> prefix_fields() {
  return {arrow::field(std::string(kRowIdColumn), arrow::utf8(), false),
          arrow::field(std::string(kOrdinalColumn), arrow::uint64(), false),
          arrow::field("_source", arrow::utf8(), false),
          arrow::field("_model", arrow::utf8(), false),
          arrow::field("_status", arrow::utf8(), false),
          arrow::field("_error", arrow::utf8(), true),
          arrow::field("_latency_ms", arrow::float32(), false)};
}

std::string quantile_column_name(double level) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, level, std::chars_format::fixed);
  return "quantile_" + std::string(buf, r.ptr);
}

Result<arrow::SchemaPtr> inference_output_schema(
    ModelTask task, const arrow::Schema& input, std::optional<std::uint64_t> embedding_dim,
    const std::optional<RegressionForm>& regression_form,
    const std::vector<std::string>& passthrough) {
  auto fields = prefix_fields();
  for (auto& f : schema_adapter(task, embedding_dim, regression_form)->output_fields())
    fields.push_back(std::move(f));
  for (const auto& name : passthrough) {
    const int i = input.index_of(name);
    if (i < 0) {
      return fail(inference_error(
          fmt::format("passthrough column '{}' is not in the inference input schema", name)));
    }
    fields.push_back(input.field(static_cast<std::size_t>(i)));
  }
  return arrow::schema(std::move(fields));
}

Result<std::vector<arrow::Array>> build_prefix_columns(
    const arrow::Array& keys, std::string_view key_column, std::string_view source_id,
    float latency_ms, std::string_view model, const std::vector<std::uint8_t>& row_status,
    const std::vector<std::string>& row_errors, std::uint64_t rows, const arrow::Array& ordinals) {
  auto count = [&](std::string_view what, std::uint64_t found) -> Status {
    if (found == rows) return {};
    return fail(inference_error(fmt::format(
        "build_prefix_columns: {} has {} entries, expected one per row ({})", what, found, rows)));
  };
  if (auto s = count("row_status", row_status.size()); !s) return fail(std::move(s.error()));
  if (auto s = count("row_errors", row_errors.size()); !s) return fail(std::move(s.error()));
  if (auto s = count("ordinals", static_cast<std::uint64_t>(ordinals.length())); !s)
    return fail(std::move(s.error()));

  const bool all_ok =
      std::all_of(row_status.begin(), row_status.end(), [](std::uint8_t ok) { return ok != 0; });
  arrow::Array status_column;
  arrow::Array error_column;
  if (all_ok) {
    status_column = repeated_text_array("ok", rows);
    auto nulls = arrow::make_null_array(arrow::utf8(), static_cast<std::int64_t>(rows));
    if (!nulls) return fail(std::move(nulls.error()));
    error_column = std::move(*nulls);
  } else {
    arrow::BinaryBuilder status(arrow::utf8());
    arrow::BinaryBuilder error(arrow::utf8());
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (row_status[i]) {
        status.append("ok");
        error.append_null();
      } else {
        status.append("error");
        error.append(row_errors[i]);
      }
    }
    auto s = status.finish();
    if (!s) return fail(std::move(s.error()));
    auto e = error.finish();
    if (!e) return fail(std::move(e.error()));
    status_column = std::move(*s);
    error_column = std::move(*e);
  }
  arrow::Array row_id = keys;
  if (keys.type()->id() == arrow::TypeId::Int64) {
    row_id = integer_text_array<std::int64_t>(keys);
  } else if (keys.type()->id() == arrow::TypeId::Int32) {
    row_id = integer_text_array<std::int32_t>(keys);
  } else if (keys.type()->id() != arrow::TypeId::Utf8) {
    auto cast = arrow::cast(keys, arrow::utf8());
    if (!cast) {
      return fail(inference_error(
          fmt::format("key column '{}' (type {}) cannot be cast to Utf8: {}", key_column,
                      keys.type()->to_string(), cast.error().display())));
    }
    row_id = std::move(*cast);
  }
  return std::vector<arrow::Array>{std::move(row_id),
                                   ordinals,
                                   repeated_text_array(source_id, rows),
                                   repeated_text_array(model, rows),
                                   std::move(status_column),
                                   std::move(error_column),
                                   repeated_float_array(latency_ms, rows)};
}

namespace {

// One head as a column: a failed row, or every row without a head, is null.
template <typename Builder, typename T>
Result<arrow::Array> nullify(std::string_view what, Builder b, const std::vector<T>* values,
                             const std::vector<std::uint8_t>& row_status, std::uint64_t rows) {
  if (values && values->size() != rows) {
    return fail(inference_error(fmt::format("{}: values has {} entries, expected one per row ({})",
                                            what, values->size(), rows)));
  }
  if (row_status.size() != rows) {
    return fail(
        inference_error(fmt::format("{}: row_status has {} entries, expected one per row ({})",
                                    what, row_status.size(), rows)));
  }
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (values && row_status[i])
      b.append((*values)[i]);
    else
      b.append_null();
  }
  return b.finish();
}

}  // namespace

Result<arrow::Array> nullify_strings(const std::vector<std::string>* values,
                                     const std::vector<std::uint8_t>& row_status,
                                     std::uint64_t rows) {
  return nullify("nullify_strings", arrow::BinaryBuilder(arrow::utf8()), values, row_status, rows);
}

Result<arrow::Array> nullify_floats(const std::vector<float>* values,
                                    const std::vector<std::uint8_t>& row_status,
                                    std::uint64_t rows) {
  return nullify("nullify_floats", arrow::PrimitiveBuilder<float>(arrow::float32()), values,
                 row_status, rows);
}

}  // namespace tavro::query
