#pragma once

// Topic rows and the catalog statements of the topic registry. Lookups by
// name see the tenant's own topic and the global ones, the tenant's own
// first; lookups by id see exactly the tenant's topics. Every name, id and
// tenant is bound as an argument, never spliced into the text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tenant_id.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"
#include "db/catalog/backend/transaction.h"
#include "platform/arrow/arrow.h"

namespace tavro::catalog {

inline constexpr std::string_view kTopicColumns =
    "topic_id, name, schema_json, tenant_id, backing_table";

struct TopicRow {
  std::string topic_id;
  std::string name;
  std::string schema_json;
  std::string backing_table;
  std::optional<std::string> tenant_id;
  [[nodiscard]] static BResult<TopicRow> decode(const CatalogRow& row);
};

// The typed topic: the row's backing table is not carried.
struct TopicDef {
  std::array<std::uint8_t, 16> topic_id{};
  std::string name;
  arrow::SchemaPtr schema;
  std::optional<TenantId> tenant;
};

// Consumes the row. The texts of a failure ("topic_id parse: ...",
// "schema_json parse: ...", "tenant: ...") are the catalog kind of the
// topic errors, which their callers raise.
std::expected<TopicDef, std::string> decode_topic_schema(TopicRow row);
// The schema_json stored at creation (the topic form of the stored schema).
std::expected<std::string, std::string> encode_topic_schema(const arrow::Schema& schema);

// "__topic_" and the topic's UUID as 32 lower-case hex digits.
std::string topic_backing_table_id(const std::array<std::uint8_t, 16>& topic_id);
// Whether the id has that form: a table the system keeps for a topic.
bool is_topic_backing_table_id(std::string_view id);

// The topic's own field names as they will stand beside the reserved
// columns of its backing table: a name starting with "_" (the reserved
// _offset, _row_idx and _produced_at, or any other) or "tenant_id" would
// collide with or pass for a system column, and is refused with its name.
[[nodiscard]] Status check_topic_field_names(const std::vector<std::string>& names);

class TopicRepo {
 public:
  // The tenant's own topic of that name before a global one of the same
  // name; a tenant never sees another tenant's topic.
  [[nodiscard]] static BResult<std::optional<TopicRow>> find_by_name(
      CatalogConn& conn, std::string_view name, const std::optional<TenantId>& tenant);
  // Own and global topics, by creation time then id.
  [[nodiscard]] static BResult<std::vector<TopicRow>> list_topics(
      CatalogConn& conn, const std::optional<TenantId>& tenant);
  // Exactly the tenant's topic (no tenant: exactly a global one).
  [[nodiscard]] static BResult<std::optional<TopicRow>> get_topic(
      CatalogConn& conn, std::string_view topic_id, const std::optional<TenantId>& tenant);
};

}  // namespace tavro::catalog
