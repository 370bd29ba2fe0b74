#pragma once

// Golden evaluation sets: the tables of expected answers an evaluation
// request names as its golden source. The checks refuse a golden table
// whose schema lacks a column an evaluation reads (run on the schema before
// the golden query), and the readers turn the batches of that query into
// the records the metrics work on. Every failure is an Eval error.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/tavro_error.h"
#include "numerics/entity_spans.h"
#include "platform/arrow/arrow.h"

namespace tavro::eval {

// A column of a type that reads as text: a string type, or an integer or
// floating type (not every one of these is then readable, see
// column_value_text).
bool text_compatible(const arrow::DataType& type);

// The schema has `column` of `expected` type or, when `expected` is Utf8,
// of a text-compatible type.
[[nodiscard]] Status require_golden_column(const arrow::Schema& schema, std::string_view column,
                                           const arrow::DataType& expected);
// The schema has `column` of an integer type.
[[nodiscard]] Status require_golden_integer_column(const arrow::Schema& schema,
                                                   std::string_view column);

// One text per row: strings as they are, Int64 and Int32 in decimal,
// Float64 as the shortest decimal text that reads back as the same value,
// without exponent.
[[nodiscard]] Result<std::vector<std::string>> column_value_text(const arrow::RecordBatch& batch,
                                                                 std::string_view column);
// One 64-bit float per row (Float64, Float32, Int64, Int32).
[[nodiscard]] Result<std::vector<double>> numeric_column_values(const arrow::RecordBatch& batch,
                                                                std::string_view column);
// One non-negative offset per row of an integer column.
[[nodiscard]] Result<std::vector<std::uint64_t>> span_offset_values(const arrow::RecordBatch& batch,
                                                                    std::string_view column);
// One byte string per row of a binary column.
[[nodiscard]] Result<std::vector<std::string>> binary_column_values(const arrow::Array& column);

enum class GoldenModality { Text, Image, Audio };

struct GoldenQueryInput {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    std::string bytes;
    bool operator==(const Image&) const = default;
  };
  struct Audio {
    std::string bytes;
    bool operator==(const Audio&) const = default;
  };
  std::variant<Text, Image, Audio> value;
  bool operator==(const GoldenQueryInput&) const = default;
};

struct GoldenQuery {
  std::string query_id;
  GoldenQueryInput input;
  // (relevant id, grade) in row order, duplicates kept.
  std::vector<std::pair<std::string, std::int32_t>> relevant;
  bool operator==(const GoldenQuery&) const = default;
};

// The queries of a retrieval golden set in byte order of their ids; a query
// keeps the input of its first row and collects the relevant ids of all.
[[nodiscard]] Result<std::vector<GoldenQuery>> read_retrieval_golden(
    const std::vector<arrow::RecordBatch>& batches, bool use_grades, GoldenModality modality);
// Row key to label; a later row of the same key wins.
[[nodiscard]] Result<std::map<std::string, std::string>> read_label_golden(
    const std::vector<arrow::RecordBatch>& batches);
// Row key to its spans, in row order (text empty, confidence 0).
[[nodiscard]] Result<std::map<std::string, std::vector<numerics::Entity>>> read_ner_golden(
    const std::vector<arrow::RecordBatch>& batches);

}  // namespace tavro::eval
