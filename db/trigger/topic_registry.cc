// Creating and deleting topics: the broker hears of a topic before its row
// and backing table exist, and of its removal after they are gone.

#include <fmt/format.h>

#include "base/uuid_text.h"
#include "db/catalog/repo/topic_rows.h"
#include "db/mutable/mutable_table.h"
#include "db/session/session.h"
#include "db/trigger/topic_key.h"
#include "db/trigger/topics.h"
#include "platform/telemetry/log.h"

namespace tavro::trigger {
namespace {

using catalog::BResult;
using catalog::CatalogArgs;
using catalog::CatalogConn;
using catalog::CatalogNullKind;
using catalog::CatalogValue;

CatalogValue tenant_value(const std::optional<TenantId>& tenant) {
  return tenant ? CatalogValue::text(tenant->to_string())
                : CatalogValue::null(CatalogNullKind::Text);
}

store::MutableTableDefinition backing_definition(const Topic& topic) {
  store::MutableTableDefinition d;
  d.id = backing_table_name(topic.topic_id);
  d.tenant = topic.tenant;
  d.schema = backing_schema(*topic.schema);
  d.primary_key = {"_offset", "_row_idx"};
  d.order_column = "_offset";
  // Replays range over _offset page after page; the key index leads with
  // the tenant and would not serve them.
  d.indexes = {store::MutableIndex{d.id + "__by_offset", {"_offset", "_row_idx"}, false}};
  return d;
}

}  // namespace

TriggerResult<Topic> create_topic(TopicPublisher& publisher, db::Session* session,
                                  std::string_view name, arrow::SchemaPtr schema,
                                  std::optional<TenantId> tenant) {
  std::vector<std::string> names;
  for (const auto& f : schema->fields()) names.push_back(f->name());
  if (auto st = catalog::check_topic_field_names(names); !st)
    return std::unexpected(TriggerError::SchemaConflict{std::string(name), st.error().display()});
  auto schema_json = catalog::encode_topic_schema(*schema);
  if (!schema_json) {
    std::string column;
    std::string type;
    for (const auto& f : schema->fields()) {
      auto one = catalog::encode_topic_schema(*arrow::schema({f}));
      if (!one) {
        column = f->name();
        type = f->type()->to_string();
        break;
      }
    }
    return std::unexpected(TriggerError::UnsupportedSchemaType{column, type});
  }
  Topic topic{random_uuid_v4(), std::string(name), arrow::schema(schema->fields()), tenant};
  if (auto r = publisher.broker()->register_topic(topic); !r) return std::unexpected(r.error());
  const auto definition = backing_definition(topic);
  if (auto st = store::validate_mutable_definition(definition, true); !st)
    return std::unexpected(TriggerError::Catalog{st.error().display()});
  const auto& source = *publisher.source();
  bool taken = false;
  auto created = source.catalog().transaction(
      false, catalog::CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        auto existing = catalog::TopicRepo::find_by_name(conn, name, tenant);
        if (!existing) return std::unexpected(std::move(existing.error()));
        if (*existing &&
            (*existing)->tenant_id ==
                (tenant ? std::optional<std::string>(tenant->to_string()) : std::nullopt)) {
          taken = true;
          return {};
        }
        if (auto r = store::create_mutable_table_steps(conn, source.dialect(), definition); !r)
          return r;
        CatalogArgs args;
        args.push(CatalogValue::text(topic_id_text(topic.topic_id)));
        args.push(CatalogValue::text(topic.name));
        args.push(CatalogValue::text(*schema_json));
        args.push(tenant_value(tenant));
        args.push(CatalogValue::text(definition.id));
        auto row = conn.execute(
            "INSERT INTO topics (topic_id, name, schema_json, tenant_id, backing_table) VALUES "
            "($1, $2, $3, $4, $5)",
            args);
        if (!row) return std::unexpected(std::move(row.error()));
        return {};
      });
  if (!created || taken) {
    (void)publisher.broker()->drop_topic(topic.topic_id);
    if (taken || created.error().is<BackendError::Constraint>())
      return std::unexpected(
          TriggerError::SchemaConflict{topic.name, "a topic of this name exists"});
    return std::unexpected(TriggerError::Backend{std::move(created.error())});
  }
  if (session) {
    if (auto store = store::MutableTableStore::of(*session)) {
      auto provider =
          store->provider(std::make_shared<const store::MutableTableDefinition>(definition));
      if (auto st = session->register_mutable_table(provider); !st)
        log::warn("tavro_db::trigger::publisher", "topic backing table not shown to SQL",
                  {{"topic", topic.name}, {"error", st.error().display()}});
    }
  }
  return topic;
}

TriggerResult<void> delete_topic(TopicPublisher& publisher, db::Session* session,
                                 std::string_view name, std::optional<TenantId> tenant) {
  const auto& source = *publisher.source();
  std::optional<Topic> gone;
  std::optional<TriggerError> failure;
  auto deleted = source.catalog().transaction(
      false, catalog::CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        // Exactly the caller's own topic: a tenant never deletes a global
        // topic it can merely see.
        CatalogArgs args;
        args.push(CatalogValue::text(std::string(name)));
        args.push(tenant_value(tenant));
        auto rows = conn.fetch_all<catalog::TopicRow>(
            fmt::format("SELECT {} FROM topics WHERE name = $1 AND (tenant_id = $2 OR "
                        "(tenant_id IS NULL AND $2 IS NULL))",
                        catalog::kTopicColumns),
            args);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) {
          failure = TriggerError::TopicNotFound{std::string(name)};
          return std::unexpected(BackendError::Execution{"topic not found"});
        }
        auto topic = catalog::decode_topic_schema(std::move(rows->front()));
        if (!topic) {
          failure = TriggerError::Catalog{topic.error()};
          return std::unexpected(BackendError::Execution{topic.error()});
        }
        CatalogArgs id;
        id.push(CatalogValue::text(topic_id_text(topic->topic_id)));
        auto removed = conn.execute("DELETE FROM topics WHERE topic_id = $1", id);
        if (!removed) return std::unexpected(std::move(removed.error()));
        auto dropped = store::drop_mutable_table_steps(conn, source.dialect(),
                                                       backing_table_name(topic->topic_id), tenant);
        if (!dropped) return std::unexpected(std::move(dropped.error()));
        gone = std::move(*topic);
        return {};
      });
  if (failure) return std::unexpected(std::move(*failure));
  if (!deleted) return std::unexpected(TriggerError::Backend{std::move(deleted.error())});
  if (auto r = publisher.broker()->drop_topic(gone->topic_id); !r) {
    log::warn("tavro_db::trigger::publisher",
              "trigger broker driver failed to drop topic after catalog row removal",
              {{"topic", gone->name}, {"error", r.error().display()}});
  }
  if (session) (void)session->unregister_mutable_table(backing_table_name(gone->topic_id));
  return {};
}

std::shared_ptr<TopicServices> topic_services_of(const db::Session& session) {
  return std::dynamic_pointer_cast<TopicServices>(session.topic_services());
}

TriggerResult<Topic> ensure_topic(TopicPublisher& publisher, db::Session* session,
                                  std::string_view name, arrow::SchemaPtr schema,
                                  std::optional<TenantId> tenant) {
  auto found = find_topic(publisher.source()->catalog(), name, tenant);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    auto created = create_topic(publisher, session, name, schema, tenant);
    if (created) return created;
    // A racing first append may have created it meanwhile.
    found = find_topic(publisher.source()->catalog(), name, tenant);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return created;
  }
  // Registered again: a topic of an earlier run is new to this broker.
  if (auto r = publisher.broker()->register_topic(**found); !r) return std::unexpected(r.error());
  return std::move(**found);
}

Result<TopicServices> open_topic_services(std::shared_ptr<BrokerDriver> broker,
                                          std::shared_ptr<const store::MutableTableSource> source) {
  auto rows = source->catalog().transaction(
      true, catalog::CatalogIsolation::ReadCommitted, [](CatalogConn& conn) {
        return conn.fetch_all<catalog::TopicRow>(fmt::format(
            "SELECT {} FROM topics ORDER BY created_at, topic_id", catalog::kTopicColumns));
      });
  if (!rows) return fail(TavroError::backend(std::move(rows.error())));
  for (auto& row : *rows) {
    std::string id = row.topic_id;
    auto topic = catalog::decode_topic_schema(std::move(row));
    if (!topic) {
      log::warn("tavro_db::trigger::publisher", "stored topic does not decode; not registered",
                {{"topic_id", id}, {"error", topic.error()}});
      continue;
    }
    if (auto r = broker->register_topic(*topic); !r)
      return fail(TavroError::other(r.error().display()));
  }
  TopicServices services;
  services.broker = broker;
  services.publisher = std::make_shared<TopicPublisher>(broker, source);
  services.tails = std::make_shared<TailRegistry>(broker, source);
  return services;
}

}  // namespace tavro::trigger
