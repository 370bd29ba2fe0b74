#include "ai/eval/golden_set.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace tavro::eval {
namespace {

using arrow::TypeId;

TavroError eval_error(std::string text) {
  return TavroError::Eval{std::move(text)};
}

TavroError missing_column(std::string_view column) {
  return eval_error(fmt::format("Golden dataset missing required column '{}'", column));
}

Result<arrow::Array> batch_column(const arrow::RecordBatch& batch, std::string_view column) {
  auto found = batch.column_by_name(column);
  if (!found) return fail(eval_error(fmt::format("Column '{}' not found in batch", column)));
  return found;
}

const arrow::FieldPtr* field_of(const arrow::Schema& schema, std::string_view column) {
  int i = schema.index_of(column);
  return i < 0 ? nullptr : &schema.field(static_cast<std::size_t>(i));
}

// The shortest decimal text that reads back as `v`, never with an exponent.
std::string float_text(double v) {
  std::array<char, 512> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf.data(), end);
}

}  // namespace

bool text_compatible(const arrow::DataType& type) {
  return type.is_string_like() || type.is_integer() || type.id() == TypeId::Float32 ||
         type.id() == TypeId::Float64;
}

Status require_golden_column(const arrow::Schema& schema, std::string_view column,
                             const arrow::DataType& expected) {
  const auto* field = field_of(schema, column);
  if (!field) return fail(missing_column(column));
  const auto& type = *(*field)->type();
  if (type.equals(expected)) return {};
  if (expected.id() == TypeId::Utf8 && text_compatible(type)) return {};
  return fail(eval_error(fmt::format("Golden dataset column '{}' has type {}, expected {}", column,
                                     type.to_string(), expected.to_string())));
}

Status require_golden_integer_column(const arrow::Schema& schema, std::string_view column) {
  const auto* field = field_of(schema, column);
  if (!field) return fail(missing_column(column));
  const auto& type = *(*field)->type();
  if (type.is_integer()) return {};
  return fail(
      eval_error(fmt::format("Golden dataset column '{}' has type {}, expected an integer type",
                             column, type.to_string())));
}

Result<std::vector<std::string>> column_value_text(const arrow::RecordBatch& batch,
                                                   std::string_view column) {
  auto array = batch_column(batch, column);
  if (!array) return fail(std::move(array.error()));
  const auto& a = *array;
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(a.length()));
  switch (a.type()->id()) {
    case TypeId::Utf8:
    case TypeId::Utf8View:
    case TypeId::LargeUtf8:
      for (std::int64_t i = 0; i < a.length(); ++i) out.emplace_back(a.bytes(i));
      return out;
    case TypeId::Int64:
      for (std::int64_t i = 0; i < a.length(); ++i)
        out.push_back(fmt::format("{}", a.value<std::int64_t>(i)));
      return out;
    case TypeId::Int32:
      for (std::int64_t i = 0; i < a.length(); ++i)
        out.push_back(fmt::format("{}", a.value<std::int32_t>(i)));
      return out;
    case TypeId::Float64:
      for (std::int64_t i = 0; i < a.length(); ++i) out.push_back(float_text(a.value<double>(i)));
      return out;
    default:
      return fail(
          eval_error(fmt::format("Column '{}' has unsupported type {} (expected string or numeric)",
                                 column, a.type()->to_string())));
  }
}

Result<std::vector<double>> numeric_column_values(const arrow::RecordBatch& batch,
                                                  std::string_view column) {
  auto array = batch_column(batch, column);
  if (!array) return fail(std::move(array.error()));
  const auto& a = *array;
  const auto id = a.type()->id();
  if (id != TypeId::Float64 && id != TypeId::Float32 && id != TypeId::Int64 && id != TypeId::Int32)
    return fail(
        eval_error(fmt::format("Column '{}' has unsupported type {} (expected a numeric type)",
                               column, a.type()->to_string())));
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(a.length()));
  for (std::int64_t i = 0; i < a.length(); ++i) {
    switch (id) {
      case TypeId::Float64: out.push_back(a.value<double>(i)); break;
      case TypeId::Float32: out.push_back(static_cast<double>(a.value<float>(i))); break;
      case TypeId::Int64: out.push_back(static_cast<double>(a.value<std::int64_t>(i))); break;
      default: out.push_back(static_cast<double>(a.value<std::int32_t>(i))); break;
    }
  }
  return out;
}

Result<std::vector<std::uint64_t>> span_offset_values(const arrow::RecordBatch& batch,
                                                      std::string_view column) {
  auto array = batch_column(batch, column);
  if (!array) return fail(std::move(array.error()));
  const auto& a = *array;
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(a.length()));
  const auto signed_value = [&](std::int64_t i) -> std::int64_t {
    switch (a.type()->id()) {
      case TypeId::Int64: return a.value<std::int64_t>(i);
      case TypeId::Int32: return a.value<std::int32_t>(i);
      case TypeId::Int16: return a.value<std::int16_t>(i);
      default: return a.value<std::int8_t>(i);
    }
  };
  const auto unsigned_value = [&](std::int64_t i) -> std::uint64_t {
    switch (a.type()->id()) {
      case TypeId::UInt64: return a.value<std::uint64_t>(i);
      case TypeId::UInt32: return a.value<std::uint32_t>(i);
      case TypeId::UInt16: return a.value<std::uint16_t>(i);
      default: return a.value<std::uint8_t>(i);
    }
  };
  switch (a.type()->id()) {
    case TypeId::Int64:
    case TypeId::Int32:
    case TypeId::Int16:
    case TypeId::Int8:
      for (std::int64_t i = 0; i < a.length(); ++i) {
        std::int64_t v = signed_value(i);
        if (v < 0)
          return fail(eval_error(fmt::format(
              "Golden dataset column '{}' has negative value {} at row {}; span offsets must be "
              "non-negative",
              column, v, i)));
        out.push_back(static_cast<std::uint64_t>(v));
      }
      return out;
    case TypeId::UInt64:
    case TypeId::UInt32:
    case TypeId::UInt16:
    case TypeId::UInt8:
      for (std::int64_t i = 0; i < a.length(); ++i) out.push_back(unsigned_value(i));
      return out;
    default:
      return fail(eval_error(fmt::format("Column '{}' has type {}, expected an integer type",
                                         column, a.type()->to_string())));
  }
}

Result<std::vector<std::string>> binary_column_values(const arrow::Array& column) {
  switch (column.type()->id()) {
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView: {
      std::vector<std::string> out;
      out.reserve(static_cast<std::size_t>(column.length()));
      for (std::int64_t i = 0; i < column.length(); ++i) out.emplace_back(column.bytes(i));
      return out;
    }
    default:
      return fail(eval_error(
          fmt::format("Column has type {}, expected Binary", column.type()->to_string())));
  }
}

Result<std::vector<GoldenQuery>> read_retrieval_golden(
    const std::vector<arrow::RecordBatch>& batches, bool use_grades, GoldenModality modality) {
  // std::string's ordering compares bytes: "q10" before "q2", a prefix first.
  std::map<std::string, GoldenQuery> queries;
  for (const auto& batch : batches) {
    auto ids = column_value_text(batch, "query_id");
    if (!ids) return fail(std::move(ids.error()));
    auto relevant = column_value_text(batch, "relevant_id");
    if (!relevant) return fail(std::move(relevant.error()));
    std::vector<std::int32_t> grades(static_cast<std::size_t>(batch.num_rows()), 1);
    if (use_grades) {
      auto column = batch.column_by_name("relevance_grade");
      if (column && column.type()->id() == TypeId::Int32) {
        for (std::int64_t i = 0; i < batch.num_rows(); ++i)
          grades[static_cast<std::size_t>(i)] = column.value<std::int32_t>(i);
      }
    }
    std::vector<GoldenQueryInput> inputs;
    if (modality == GoldenModality::Text) {
      auto texts = column_value_text(batch, "query_text");
      if (!texts) return fail(std::move(texts.error()));
      for (auto& t : *texts)
        inputs.push_back(GoldenQueryInput{GoldenQueryInput::Text{std::move(t)}});
    } else {
      const bool image = modality == GoldenModality::Image;
      auto column = batch_column(batch, image ? "query_image" : "query_audio");
      if (!column) return fail(std::move(column.error()));
      auto bytes = binary_column_values(*column);
      if (!bytes) return fail(std::move(bytes.error()));
      for (auto& b : *bytes) {
        inputs.push_back(image ? GoldenQueryInput{GoldenQueryInput::Image{std::move(b)}}
                               : GoldenQueryInput{GoldenQueryInput::Audio{std::move(b)}});
      }
    }
    for (std::size_t i = 0; i < ids->size(); ++i) {
      auto [it, added] = queries.try_emplace((*ids)[i]);
      if (added) {
        it->second.query_id = (*ids)[i];
        it->second.input = std::move(inputs[i]);
      }
      it->second.relevant.emplace_back((*relevant)[i], grades[i]);
    }
  }
  std::vector<GoldenQuery> out;
  out.reserve(queries.size());
  for (auto& [_, q] : queries) out.push_back(std::move(q));
  return out;
}

Result<std::map<std::string, std::string>> read_label_golden(
    const std::vector<arrow::RecordBatch>& batches) {
  std::map<std::string, std::string> out;
  for (const auto& batch : batches) {
    auto ids = column_value_text(batch, "id");
    if (!ids) return fail(std::move(ids.error()));
    auto labels = column_value_text(batch, "label");
    if (!labels) return fail(std::move(labels.error()));
    for (std::size_t i = 0; i < ids->size(); ++i) out[(*ids)[i]] = std::move((*labels)[i]);
  }
  return out;
}

Result<std::map<std::string, std::vector<numerics::Entity>>> read_ner_golden(
    const std::vector<arrow::RecordBatch>& batches) {
  std::map<std::string, std::vector<numerics::Entity>> out;
  for (const auto& batch : batches) {
    auto ids = column_value_text(batch, "id");
    if (!ids) return fail(std::move(ids.error()));
    auto labels = column_value_text(batch, "label");
    if (!labels) return fail(std::move(labels.error()));
    auto starts = span_offset_values(batch, "start");
    if (!starts) return fail(std::move(starts.error()));
    auto ends = span_offset_values(batch, "end");
    if (!ends) return fail(std::move(ends.error()));
    for (std::size_t i = 0; i < ids->size(); ++i) {
      out[(*ids)[i]].push_back(
          numerics::Entity{std::move((*labels)[i]), (*starts)[i], (*ends)[i], "", 0});
    }
  }
  return out;
}

}  // namespace tavro::eval
