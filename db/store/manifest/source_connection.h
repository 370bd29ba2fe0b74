#pragma once

// The JSON texts of a `sources` row: its kind and its connection record, with
// the per-source object-store settings nested under "cloud".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/store/manifest/json_read.h"

namespace tavro::store {

enum class SourceType : std::uint8_t { File, Postgres, Mysql };
enum class SourceFormat : std::uint8_t { Parquet, Csv, Json, JsonLines, Avro };

// Reads a cloud store's connection settings from their JSON form: an object
// tagged by "kind" ("s3", "gcs", "azure", "r2"), or the array form.
json::Read<config::CloudSection> read_cloud_config(const json::Value& value);

struct SourceConnection {
  std::optional<std::string> url;
  std::optional<SourceFormat> format;
  std::optional<std::string> file_extension;
  std::optional<config::CloudSection> cloud;
  std::map<std::string, std::string> options;
  std::optional<std::string> tenant_column;

  // Reads the row's `source_type` text and then its `options` text (SQL NULL
  // gives the default record). Refusals are Catalog errors, "Invalid
  // source_type: " or "Invalid options: " followed by the reader's message.
  [[nodiscard]] static Result<std::pair<SourceType, SourceConnection>> deserialize(
      std::string_view source_type, const std::optional<std::string>& options);
};

}  // namespace tavro::store
