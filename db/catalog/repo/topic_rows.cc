#include "db/catalog/repo/topic_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/repo/stored_schema_json.h"
#include "db/catalog/repo/tenant_guard.h"

namespace tavro::catalog {
BResult<TopicRow> TopicRow::decode(const CatalogRow& row) {
  TopicRow r;
  RowReader in(row);
  in.text("topic_id", r.topic_id)
      .text("name", r.name)
      .text("schema_json", r.schema_json)
      .opt_text("tenant_id", r.tenant_id)
      .text("backing_table", r.backing_table);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

std::expected<TopicDef, std::string> decode_topic_schema(TopicRow row) {
  auto id = read_uuid(row.topic_id);
  if (!id.bytes) return std::unexpected("topic_id parse: " + id.fault);
  auto schema = decode_topic_schema_json(row.schema_json);
  if (!schema) return std::unexpected("schema_json parse: " + schema.error());
  std::optional<TenantId> tenant;
  if (row.tenant_id) {
    auto t = parse_tenant_id(*row.tenant_id);
    if (!t) return std::unexpected("tenant: " + t.error().display());
    tenant = *t;
  }
  return TopicDef{*id.bytes, std::move(row.name), std::move(*schema), tenant};
}

std::expected<std::string, std::string> encode_topic_schema(const arrow::Schema& schema) {
  return encode_topic_schema_json(schema);
}

std::string topic_backing_table_id(const std::array<std::uint8_t, 16>& topic_id) {
  std::string out = "__topic_";
  for (std::uint8_t b : topic_id) out += fmt::format("{:02x}", b);
  return out;
}

bool is_topic_backing_table_id(std::string_view id) {
  constexpr std::string_view prefix = "__topic_";
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 32) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status check_topic_field_names(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n.starts_with('_') || n == "tenant_id")
      return fail(TavroError::catalog(fmt::format(
          "topic field '{}' is reserved: names starting with '_' and 'tenant_id' belong to the "
          "topic's backing table",
          n)));
  }
  return {};
}

BResult<std::optional<TopicRow>> TopicRepo::find_by_name(CatalogConn& conn, std::string_view name,
                                                         const std::optional<TenantId>& tenant) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(name)));
  a.push(tenant_value(tenant));
  return conn.fetch_optional<TopicRow>(
      fmt::format("SELECT {} FROM topics WHERE name = $1 AND (tenant_id = $2 OR tenant_id IS NULL) "
                  "ORDER BY (tenant_id IS NOT NULL) DESC LIMIT 1",
                  kTopicColumns),
      a);
}

BResult<std::vector<TopicRow>> TopicRepo::list_topics(CatalogConn& conn,
                                                      const std::optional<TenantId>& tenant) {
  CatalogArgs a;
  a.push(tenant_value(tenant));
  return conn.fetch_all<TopicRow>(
      fmt::format("SELECT {} FROM topics WHERE (tenant_id = $1 OR tenant_id IS NULL) ORDER BY "
                  "created_at, topic_id",
                  kTopicColumns),
      a);
}

BResult<std::optional<TopicRow>> TopicRepo::get_topic(CatalogConn& conn, std::string_view topic_id,
                                                      const std::optional<TenantId>& tenant) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(topic_id)));
  a.push(tenant_value(tenant));
  return conn.fetch_optional<TopicRow>(
      fmt::format("SELECT {} FROM topics WHERE topic_id = $1 AND (tenant_id = $2 OR (tenant_id IS "
                  "NULL AND $2 IS NULL))",
                  kTopicColumns),
      a);
}

}  // namespace tavro::catalog
