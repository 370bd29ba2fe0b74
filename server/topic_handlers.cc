// CatalogService's topic methods: RegisterTopic, DropTopic and ListTopics,
// each one local-session operation in the frame. Topic operations fail
// with topic errors, answered with their own mapping and typed detail; the
// topic id is always the server's, never the request's.

#include <fmt/format.h>

#include "base/tenant_id.h"
#include "base/uuid_text.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/catalog.pb.h"
#include "wire/convert/catalog_records.h"

namespace tavro::server {

namespace {

namespace pb = v1::catalog;

constexpr std::string_view kService = "/tavro.v1.catalog.CatalogService/";

}  // namespace

void mount_topic_methods(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(method_path(kService, "RegisterTopic"),
                     framed<pb::RegisterTopicRequest, pb::RegisterTopicResponse>(
                         services, "register_topic", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (auto bad = client_id_refusal("name", request.name())) return *bad;
                           auto schema = wire::schema_from_wire(request.schema());
                           if (!schema) return schema.error();
                           auto topic =
                               s.local->register_topic(ctx, request.name(), std::move(*schema));
                           if (!topic) return trigger_error_to_status(std::move(topic.error()));
                           reply.set_topic_id(uuid_text(topic->topic_id));
                           return grpc::Status::OK;
                         }));
  router.set_handler(
      method_path(kService, "DropTopic"),
      framed<pb::DropTopicRequest, pb::DropTopicResponse>(
          services, "drop_topic", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            if (request.topic_id().empty()) return required_field_refusal("topic_id");
            auto read = read_uuid(request.topic_id());
            if (!read.bytes) return invalid_argument("invalid topic_id: " + read.fault);
            auto dropped = s.local->drop_topic(ctx, *read.bytes);
            if (dropped) return grpc::Status::OK;
            if (std::holds_alternative<trigger::TriggerError::TopicNotFound>(
                    dropped.error().payload())) {
              if (request.if_exists()) return grpc::Status::OK;
              return grpc::Status(grpc::StatusCode::NOT_FOUND, uuid_text(*read.bytes));
            }
            return trigger_error_to_status(std::move(dropped.error()));
          }));
  router.set_handler(
      method_path(kService, "ListTopics"),
      framed<pb::ListTopicsRequest, pb::ListTopicsResponse>(
          services, "list_topics", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto&, auto& reply) {
            auto topics = s.local->list_topics(ctx);
            if (!topics) return trigger_error_to_status(std::move(topics.error()));
            for (const auto& t : *topics) {
              auto info = wire::topic_info_to_wire(t);
              if (!info) {
                reply.clear_topics();
                return info.error();
              }
              *reply.add_topics() = std::move(*info);
            }
            return grpc::Status::OK;
          }));
}

}  // namespace tavro::server
