#pragma once

// The record schema of mutable tables and topics as the catalog stores it:
// {"fields":[{"name":..,"type":..,"nullable":..}, ...]}, compact, keys in a
// fixed order when written and in any order (unknown keys ignored) when
// read. Mutable tables may also hold timestamps ("unit" and "tz"); topics
// carry exactly the three keys and no timestamps.

#include <expected>
#include <string>
#include <string_view>

#include "platform/arrow/arrow.h"

namespace tavro::catalog {

// Mutable-table form. Refuses a column type outside the stored vocabulary:
// "unsupported mutable-table column type for '{}': {}".
std::expected<std::string, std::string> encode_table_schema_json(const arrow::Schema& schema);
std::expected<arrow::SchemaPtr, std::string> decode_table_schema_json(std::string_view text);

// Topic form.
std::expected<std::string, std::string> encode_topic_schema_json(const arrow::Schema& schema);
std::expected<arrow::SchemaPtr, std::string> decode_topic_schema_json(std::string_view text);

}  // namespace tavro::catalog
