#include "query/inference/output_columns.h"

#include <charconv>

#include <fmt/format.h>

#include "query/inference/output_adapters.h"

namespace tavro::query {

namespace {

Result<arrow::Array> repeated_text(std::string_view text, std::uint64_t rows) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (std::uint64_t i = 0; i < rows; ++i) b.append(text);
  return b.finish();
}

}  // namespace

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
  arrow::Array row_id = keys;
  if (keys.type()->id() != arrow::TypeId::Utf8) {
    auto cast = arrow::cast(keys, arrow::utf8());
    if (!cast) {
      return fail(inference_error(
          fmt::format("key column '{}' (type {}) cannot be cast to Utf8: {}", key_column,
                      keys.type()->to_string(), cast.error().display())));
    }
    row_id = std::move(*cast);
  }
  arrow::PrimitiveBuilder<float> latency(arrow::float32());
  for (std::uint64_t i = 0; i < rows; ++i) latency.append(latency_ms);

  std::vector<arrow::Array> out;
  out.reserve(kPrefixColumnCount);
  out.push_back(std::move(row_id));
  out.push_back(ordinals);
  for (auto built : {repeated_text(source_id, rows), repeated_text(model, rows), status.finish(),
                     error.finish(), latency.finish()}) {
    if (!built) return fail(std::move(built.error()));
    out.push_back(std::move(*built));
  }
  return out;
}

Result<arrow::Array> nullify_strings(const std::vector<std::string>* values,
                                     const std::vector<std::uint8_t>& row_status,
                                     std::uint64_t rows) {
  if (values && values->size() != rows) {
    return fail(inference_error(
        fmt::format("nullify_strings: values has {} entries, expected one per row ({})",
                    values->size(), rows)));
  }
  if (row_status.size() != rows) {
    return fail(inference_error(
        fmt::format("nullify_strings: row_status has {} entries, expected one per row ({})",
                    row_status.size(), rows)));
  }
  arrow::BinaryBuilder b(arrow::utf8());
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (values && row_status[i])
      b.append((*values)[i]);
    else
      b.append_null();
  }
  return b.finish();
}

Result<arrow::Array> nullify_floats(const std::vector<float>* values,
                                    const std::vector<std::uint8_t>& row_status,
                                    std::uint64_t rows) {
  if (values && values->size() != rows) {
    return fail(inference_error(fmt::format(
        "nullify_floats: values has {} entries, expected one per row ({})", values->size(), rows)));
  }
  if (row_status.size() != rows) {
    return fail(inference_error(
        fmt::format("nullify_floats: row_status has {} entries, expected one per row ({})",
                    row_status.size(), rows)));
  }
  arrow::PrimitiveBuilder<float> b(arrow::float32());
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (values && row_status[i])
      b.append((*values)[i]);
    else
      b.append_null();
  }
  return b.finish();
}

}  // namespace tavro::query
