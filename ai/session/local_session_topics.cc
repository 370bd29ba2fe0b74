// The topic family of the local session: registration, listing and
// dropping. Failures are the topics' own errors, not TavroError.

#include "ai/session/local_session.h"
#include "db/catalog/repo/topic_rows.h"
#include "db/trigger/topics.h"

namespace tavro::ai {

namespace {

trigger::TriggerResult<std::shared_ptr<trigger::TopicServices>> topic_services(
    const InferenceSession& session) {
  auto services = trigger::topic_services_of(session.db_session());
  if (!services)
    return std::unexpected(trigger::TriggerError::Driver{"topics are not enabled on this server"});
  return services;
}

}  // namespace

trigger::TriggerResult<trigger::Topic> LocalSession::register_topic(const RequestContext& ctx,
                                                                    std::string_view name,
                                                                    arrow::SchemaPtr schema) const {
  auto services = topic_services(*session_);
  if (!services) return std::unexpected(services.error());
  return run_for_request(ctx, [&] {
    return trigger::create_topic(*(*services)->publisher, &session_->db_session(), name,
                                 std::move(schema), ctx.tenant);
  });
}

trigger::TriggerResult<std::vector<trigger::Topic>> LocalSession::list_topics(
    const RequestContext& ctx) const {
  std::optional<trigger::TriggerError> bad_row;
  std::vector<trigger::Topic> out;
  auto read = session_->catalog().transaction(
      true, catalog::CatalogIsolation::ReadCommitted,
      [&](catalog::CatalogConn& conn) -> catalog::BResult<void> {
        auto rows = catalog::TopicRepo::list_topics(conn, ctx.tenant);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (auto& row : *rows) {
          auto topic = catalog::decode_topic_schema(std::move(row));
          if (!topic) {
            bad_row = trigger::TriggerError::Catalog{std::move(topic.error())};
            return {};
          }
          out.push_back(std::move(*topic));
        }
        return {};
      });
  if (!read) return std::unexpected(trigger::TriggerError::Backend{std::move(read.error())});
  if (bad_row) return std::unexpected(std::move(*bad_row));
  return out;
}

trigger::TriggerResult<void> LocalSession::drop_topic(const RequestContext& ctx,
                                                      const trigger::TopicId& topic_id) const {
  auto services = topic_services(*session_);
  if (!services) return std::unexpected(services.error());
  // Exactly the caller's own topic: a tenant never drops a shared topic it
  // can merely see, nor learns of another tenant's.
  std::optional<catalog::TopicRow> found;
  auto read =
      session_->catalog().transaction(true, catalog::CatalogIsolation::ReadCommitted,
                                      [&](catalog::CatalogConn& conn) -> catalog::BResult<void> {
                                        auto row = catalog::TopicRepo::get_topic(
                                            conn, trigger::topic_id_text(topic_id), ctx.tenant);
                                        if (!row) return std::unexpected(std::move(row.error()));
                                        found = std::move(*row);
                                        return {};
                                      });
  if (!read) return std::unexpected(trigger::TriggerError::Backend{std::move(read.error())});
  if (!found)
    return std::unexpected(trigger::TriggerError::TopicNotFound{trigger::topic_id_text(topic_id)});
  return run_for_request(ctx, [&] {
    return trigger::delete_topic(*(*services)->publisher, &session_->db_session(), found->name,
                                 ctx.tenant);
  });
}

}  // namespace tavro::ai
