#include "db/store/manifest/column_schema.h"

#include <array>

#include <fmt/format.h>

#include "db/store/manifest/json_read.h"

namespace tavro::store {

using json::Context;
using json::Field;
using json::Read;
using json::refuse;
using json::Value;

namespace {

struct WireField {
  std::string name;
  std::string type;
  bool nullable = false;
  std::optional<std::string> unit;
  std::optional<std::string> tz;
};

Read<std::vector<WireField>> read_wire(std::string_view text, bool table_form) {
  auto value = json::parse(text);
  if (!value) return refuse(std::move(value.error()));
  auto read_entry = [table_form](const Value& v) -> Read<WireField> {
    if (v.kind != Value::Kind::Object && v.kind != Value::Kind::Array) {
      return refuse(json::invalid_type(json::describe(v), "struct WireField"));
    }
    WireField f;
    std::vector<Field> fields = {json::field("name", f.name, json::read_text),
                                 json::field("type", f.type, json::read_text),
                                 json::field("nullable", f.nullable, json::read_bool)};
    if (table_form) {
      fields.push_back(json::optional_field("unit", f.unit, json::read_text, true));
      fields.push_back(json::optional_field("tz", f.tz, json::read_text, true));
    }
    auto done = json::read_record(
        v, fields, "struct WireField",
        table_form ? "struct WireField with 5 elements" : "struct WireField with 3 elements",
        Context::Straight);
    if (!done) return refuse(std::move(done.error()));
    return f;
  };
  std::vector<WireField> entries;
  Field wire[] = {json::field("fields", entries, [&](const Value& v) {
    return json::read_list<WireField>(v, read_entry);
  })};
  auto done = json::read_record(*value, wire, "struct Wire", "struct Wire with 1 element",
                                Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return entries;
}

arrow::DataTypePtr plain_type(std::string_view name) {
  static const std::array<std::pair<std::string_view, arrow::DataTypePtr (*)()>, 13> kTypes = {{
      {"Boolean", arrow::boolean},
      {"Int8", arrow::int8},
      {"Int16", arrow::int16},
      {"Int32", arrow::int32},
      {"Int64", arrow::int64},
      {"UInt8", arrow::uint8},
      {"UInt16", arrow::uint16},
      {"UInt32", arrow::uint32},
      {"UInt64", arrow::uint64},
      {"Float32", arrow::float32},
      {"Float64", arrow::float64},
      {"Binary", arrow::binary},
      {"Utf8", arrow::utf8},
  }};
  for (const auto& [n, make] : kTypes) {
    if (n == name) return make();
  }
  return nullptr;
}

}  // namespace

Result<arrow::SchemaPtr> decode_table_schema(std::string_view text) {
  auto entries = read_wire(text, true);
  if (!entries) return fail(TavroError::catalog("schema_json: " + entries.error()));
  std::vector<arrow::FieldPtr> fields;
  for (const auto& e : *entries) {
    arrow::DataTypePtr type = plain_type(e.type);
    if (!type && e.type == "Timestamp") {
      if (!e.unit)
        return fail(TavroError::catalog(
            fmt::format("schema_json: Timestamp column '{}' missing unit", e.name)));
      static const std::array<std::pair<std::string_view, arrow::TimeUnit>, 4> kUnits = {{
          {"Second", arrow::TimeUnit::Second},
          {"Millisecond", arrow::TimeUnit::Millisecond},
          {"Microsecond", arrow::TimeUnit::Microsecond},
          {"Nanosecond", arrow::TimeUnit::Nanosecond},
      }};
      for (const auto& [n, unit] : kUnits) {
        if (n == *e.unit) type = arrow::timestamp(unit, e.tz);
      }
      if (!type)
        return fail(TavroError::catalog(
            fmt::format("schema_json: unsupported timestamp unit: {}", *e.unit)));
    }
    if (!type)
      return fail(
          TavroError::catalog(fmt::format("schema_json: unsupported column type: {}", e.type)));
    fields.push_back(arrow::field(e.name, type, e.nullable));
  }
  return arrow::schema(std::move(fields));
}

Result<arrow::SchemaPtr> decode_topic_schema(std::string_view text) {
  auto entries = read_wire(text, false);
  if (!entries) return fail(TavroError::catalog("schema_json parse: " + entries.error()));
  std::vector<arrow::FieldPtr> fields;
  for (const auto& e : *entries) {
    arrow::DataTypePtr type = plain_type(e.type);
    if (!type)
      return fail(TavroError::catalog(fmt::format("unsupported topic schema type: {}", e.type)));
    fields.push_back(arrow::field(e.name, type, e.nullable));
  }
  return arrow::schema(std::move(fields));
}

}  // namespace tavro::store
