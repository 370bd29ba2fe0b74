#pragma once

// The column schema documents the catalog keeps for mutable tables
// (`mutable_tables.schema_json`) and topics (`topics.schema_json`).

#include <string_view>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

// Table form: entries with name, type, nullable and, for "Timestamp", unit
// and tz. A refusal is a Catalog error "schema_json: " + the reason.
[[nodiscard]] Result<arrow::SchemaPtr> decode_table_schema(std::string_view text);

// Topic form: entries with name, type and nullable; no timestamps. A refusal
// of the JSON reading is "schema_json parse: " + the reason, a type refusal
// its text alone (both Catalog errors).
[[nodiscard]] Result<arrow::SchemaPtr> decode_topic_schema(std::string_view text);

}  // namespace tavro::store
