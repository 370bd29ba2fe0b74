#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/uuid_text.h"
#include "db/trigger/trigger.h"

namespace tavro::trigger {
namespace {

// "None", or "Some(TenantId(<uuid>))".
std::string tenant_debug(const std::optional<TenantId>& tenant) {
  return tenant ? fmt::format("Some(TenantId({}))", tenant->to_string()) : "None";
}

}  // namespace

std::string topic_id_text(const TopicId& id) {
  return uuid_text(id);
}

std::string_view broker_kind_label(BrokerKind kind) {
  return kind == BrokerKind::InMemory ? "in_memory" : "postgres";
}

std::string TriggerError::display() const {
  return std::visit(
      overloaded{
          [](const TopicNotFound& e) { return fmt::format("topic not found: {}", e.text); },
          [](const SchemaConflict& e) {
            return fmt::format("topic schema conflict on {}: {}", e.topic, e.detail);
          },
          [](const UnsupportedSchemaType& e) {
            return fmt::format("unsupported topic schema type for column '{}': {}", e.column,
                               e.data_type);
          },
          [](const BatchSchemaMismatch& e) {
            return fmt::format("batch schema does not match topic schema: {}", e.text);
          },
          [](const PublishTenantMismatch& e) {
            return fmt::format(
                "publish tenant mismatch on topic '{}': topic is pinned to {}, publish was "
                "scoped to {}",
                e.topic, tenant_debug(e.topic_tenant), tenant_debug(e.publish_tenant));
          },
          [](const PredicateParse& e) {
            return fmt::format("predicate parse failure: {}", e.text);
          },
          [](const PredicateEval& e) {
            return fmt::format("predicate evaluation failure: {}", e.text);
          },
          [](const PredicateUnsupported& e) {
            return fmt::format("predicate uses an unsupported construct: {}", e.text);
          },
          [](const BackingTable& e) {
            return fmt::format("backing table unavailable: {}", e.error.display());
          },
          [](const Backend& e) {
            return fmt::format("catalog backend error: {}", e.error.display());
          },
          [](const Driver& e) { return fmt::format("broker driver error: {}", e.text); },
          [](const Catalog& e) { return fmt::format("topic catalog corruption: {}", e.text); },
      },
      payload());
}

}  // namespace tavro::trigger
