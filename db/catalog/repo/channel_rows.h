#pragma once

// The rows of the evidence-channel tables: a channel as read, its declared
// columns, and the vocabulary of column types stored by exact name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel_catalog_error.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"

namespace tavro::catalog {

// The type of a stored name (exact, case-sensitive); any other text is
// handed back unchanged.
std::expected<ChannelColumnType, std::string> parse_channel_column_type(std::string_view text);

// "channel '{}': stored column type '{}' is not a known channel column type"
TavroError unknown_channel_column_type(std::string_view channel, std::string_view stored);

// One evidence_channels row: tenant_id (none for a global channel), name,
// priority.
struct ChannelRow {
  std::optional<std::string> tenant_id;
  std::string channel_name;
  std::int32_t priority = 0;
  [[nodiscard]] static BResult<ChannelRow> decode(const CatalogRow& row);
};

// One declared column as stored: name and type name.
struct ChannelColumnRow {
  std::string column_name;
  std::string column_type;
  [[nodiscard]] static BResult<ChannelColumnRow> decode(const CatalogRow& row);
};

struct ChannelColumnDecl {
  std::string name;
  ChannelColumnType type = ChannelColumnType::Float32;
  bool operator==(const ChannelColumnDecl&) const = default;
};

}  // namespace tavro::catalog
