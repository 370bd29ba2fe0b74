#pragma once

// The columns of an inference's output that do not depend on the task: the
// seven prefix columns every row carries, the output schema (prefix, the
// task's columns, the passthrough columns), and the two helpers that turn
// one head of a backend output into a column whose failed rows are null.
// Nothing is returned partially: a failed call yields no arrays.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/inference/inference_spec.h"

namespace tavro::query {

inline constexpr std::string_view kRowIdColumn = "_row_id";
inline constexpr std::string_view kOrdinalColumn = "_ordinal";
inline constexpr std::string_view kChunkColumn = "_chunk";
inline constexpr std::string_view kCostColumn = "_cost";
inline constexpr std::size_t kPrefixColumnCount = 7;

std::vector<arrow::FieldPtr> prefix_fields();

[[nodiscard]] Result<arrow::SchemaPtr> inference_output_schema(
    ModelTask task, const arrow::Schema& input, std::optional<std::uint64_t> embedding_dim,
    const std::optional<RegressionForm>& regression_form,
    const std::vector<std::string>& passthrough);

// `_row_id`, `_ordinal`, `_source`, `_model`, `_status`, `_error`,
// `_latency_ms`. A Utf8 key and the ordinals are shared, not copied.
[[nodiscard]] Result<std::vector<arrow::Array>> build_prefix_columns(
    const arrow::Array& keys, std::string_view key_column, std::string_view source_id,
    float latency_ms, std::string_view model, const std::vector<std::uint8_t>& row_status,
    const std::vector<std::string>& row_errors, std::uint64_t rows, const arrow::Array& ordinals);

[[nodiscard]] Result<arrow::Array> nullify_strings(const std::vector<std::string>* values,
                                                   const std::vector<std::uint8_t>& row_status,
                                                   std::uint64_t rows);
[[nodiscard]] Result<arrow::Array> nullify_floats(const std::vector<float>* values,
                                                  const std::vector<std::uint8_t>& row_status,
                                                  std::uint64_t rows);

// Non-null columns built straight into their buffers, for the columns every
// row of every batch carries.
arrow::Array plain_uint64_array(std::span<const std::uint64_t> values);
arrow::Array plain_uint32_array(std::span<const std::uint32_t> values);
arrow::Array repeated_float_array(float value, std::uint64_t rows);
arrow::Array repeated_text_array(std::string_view text, std::uint64_t rows);

// "quantile_" and the level in its shortest exact decimal, never in
// exponent form.
std::string quantile_column_name(double level);

}  // namespace tavro::query
