#include "db/catalog/repo/stored_schema_json.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/catalog/backend/strict_json.h"

namespace tavro::catalog {
namespace {

using Json = nlohmann::ordered_json;
using arrow::TypeId;

constexpr std::array<std::pair<std::string_view, TypeId>, 13> kPlainTypes = {{
    {"Boolean", TypeId::Boolean},
    {"Int8", TypeId::Int8},
    {"Int16", TypeId::Int16},
    {"Int32", TypeId::Int32},
    {"Int64", TypeId::Int64},
    {"UInt8", TypeId::UInt8},
    {"UInt16", TypeId::UInt16},
    {"UInt32", TypeId::UInt32},
    {"UInt64", TypeId::UInt64},
    {"Float32", TypeId::Float32},
    {"Float64", TypeId::Float64},
    {"Binary", TypeId::Binary},
    {"Utf8", TypeId::Utf8},
}};

constexpr std::array<arrow::TimeUnit, 4> kUnits = {
    arrow::TimeUnit::Second, arrow::TimeUnit::Millisecond, arrow::TimeUnit::Microsecond,
    arrow::TimeUnit::Nanosecond};

std::optional<std::string_view> plain_name(TypeId id) {
  for (const auto& [name, t] : kPlainTypes)
    if (t == id) return name;
  return std::nullopt;
}

std::expected<std::string, std::string> encode(const arrow::Schema& schema, bool timestamps) {
  Json fields = Json::array();
  for (const auto& f : schema.fields()) {
    Json o = Json::object();
    o["name"] = f->name();
    const arrow::DataType& type = *f->type();
    if (auto name = plain_name(type.id())) {
      o["type"] = *name;
    } else if (timestamps && type.id() == TypeId::Timestamp) {
      o["type"] = "Timestamp";
      o["unit"] = arrow::to_string(type.unit());
      o["tz"] = type.timezone() ? Json(*type.timezone()) : Json(nullptr);
    } else {
      return std::unexpected(fmt::format("unsupported {} column type for '{}': {}",
                                         timestamps ? "mutable-table" : "topic", f->name(),
                                         type.to_string()));
    }
    o["nullable"] = f->nullable();
    fields.push_back(std::move(o));
  }
  Json doc = Json::object();
  doc["fields"] = std::move(fields);
  return doc.dump();
}

// A required member of the given JSON kind, with the reader's message.
template <typename T>
std::expected<T, std::string> member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  try {
    return it->get<T>();
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("invalid type for `{}`: {}", key, e.what()));
  }
}

std::expected<arrow::SchemaPtr, std::string> decode(std::string_view text, bool timestamps) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("invalid type: expected a schema object");
  auto fields = member<Json>(*doc, "fields");
  if (!fields) return std::unexpected(fields.error());
  if (!fields->is_array()) return std::unexpected("invalid type for `fields`: expected an array");
  std::vector<arrow::FieldPtr> out;
  for (const auto& f : *fields) {
    if (!f.is_object()) return std::unexpected("invalid type: expected a field object");
    auto name = member<std::string>(f, "name");
    if (!name) return std::unexpected(name.error());
    auto type = member<std::string>(f, "type");
    if (!type) return std::unexpected(type.error());
    auto nullable = member<bool>(f, "nullable");
    if (!nullable) return std::unexpected(nullable.error());
    arrow::DataTypePtr dt;
    for (const auto& [n, id] : kPlainTypes)
      if (n == *type) dt = arrow::make_type(id);
    if (!dt && timestamps && *type == "Timestamp") {
      auto unit = f.find("unit");
      if (unit == f.end() || unit->is_null())
        return std::unexpected(fmt::format("Timestamp column '{}' missing unit", *name));
      if (!unit->is_string()) return std::unexpected("invalid type for `unit`: expected a string");
      std::optional<arrow::TimeUnit> u;
      for (auto candidate : kUnits)
        if (arrow::to_string(candidate) == unit->get<std::string>()) u = candidate;
      if (!u)
        return std::unexpected(
            fmt::format("unsupported timestamp unit: {}", unit->get<std::string>()));
      std::optional<std::string> tz;
      if (auto z = f.find("tz"); z != f.end() && !z->is_null()) {
        if (!z->is_string()) return std::unexpected("invalid type for `tz`: expected a string");
        tz = z->get<std::string>();
      }
      dt = arrow::timestamp(*u, tz);
    }
    if (!dt) return std::unexpected(fmt::format("unsupported column type: {}", *type));
    out.push_back(arrow::field(*name, dt, *nullable));
  }
  return arrow::schema(std::move(out));
}

}  // namespace

std::expected<std::string, std::string> encode_table_schema_json(const arrow::Schema& schema) {
  return encode(schema, true);
}
std::expected<arrow::SchemaPtr, std::string> decode_table_schema_json(std::string_view text) {
  return decode(text, true);
}
std::expected<std::string, std::string> encode_topic_schema_json(const arrow::Schema& schema) {
  return encode(schema, false);
}
std::expected<arrow::SchemaPtr, std::string> decode_topic_schema_json(std::string_view text) {
  return decode(text, false);
}

}  // namespace tavro::catalog
