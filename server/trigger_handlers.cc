// TriggerService: Publish and Subscribe. The tenant of every step is the
// caller's session tenant alone (a tenant named in the body is never used);
// the topic found is the tenant's own of that name, else the shared one.
//
// Subscribe sends one event at a time, each waiting until it is on its way,
// straight from the replay or the live subscription it reads: a replay
// reads the backing table page by page and never holds more than one page
// and the event being sent, however many events it covers, and a slow
// client slows the reading instead of queueing behind it. The subscription
// belongs to the call's thread and is released when the call ends, whether
// the client cancels, its deadline passes, it goes away or the server
// drains: the stream's stop wakes the wait for the next event.

#include <chrono>

#include <fmt/format.h>

#include "db/trigger/topics.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/trigger.pb.h"
#include "wire/convert/conversions.h"
#include "wire/error_detail.h"

namespace tavro::server {

namespace {

namespace pb = v1::trigger;

constexpr std::string_view kService = "/tavro.v1.trigger.TriggerService/";

template <typename T>
using Answer = std::expected<T, grpc::Status>;

std::shared_ptr<trigger::TopicServices> topic_services(const ClientServices& s) {
  return trigger::topic_services_of(s.local->session()->db_session());
}

// The topic the request names, as the tenant sees it.
Answer<trigger::Topic> lookup_request_topic(const ClientServices& s, const pb::TopicName* name,
                                            const std::optional<TenantId>& tenant) {
  if (!name) return std::unexpected(required_field_refusal("topic"));
  auto found = trigger::find_topic(s.local->session()->catalog(), name->name(), tenant);
  if (!found) return std::unexpected(trigger_error_to_status(std::move(found.error())));
  if (!*found)
    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND,
                                        fmt::format("topic '{}' not found", name->name())));
  return std::move(**found);
}

// A refusal of a publish with its trigger detail: the topic it could not
// find, or what is wrong with the batch.
grpc::Status publish_refusal(const grpc::Status& status, bool batch) {
  using E = trigger::TriggerError;
  const std::string& text = status.error_message();
  return wire::status_with_trigger_error_detail(
      status.error_code(), text,
      batch ? E(E::BatchSchemaMismatch{text}) : E(E::TopicNotFound{text}));
}

grpc::Status publish(const ClientServices& s, const std::optional<TenantId>& tenant,
                     const pb::PublishRequest& request, pb::PublishResponse& reply) {
  auto topic = lookup_request_topic(s, request.has_topic() ? &request.topic() : nullptr, tenant);
  if (!topic)
    return topic.error().error_details().empty() ? publish_refusal(topic.error(), false)
                                                 : topic.error();
  if (!request.has_batch()) return publish_refusal(required_field_refusal("batch"), true);
  auto batch = wire::publish_batch_from_wire(request.batch(), *topic->schema);
  if (!batch) return publish_refusal(batch.error(), true);
  auto services = topic_services(s);
  if (!services)
    return trigger_error_to_status(
        trigger::TriggerError::Driver{"topics are not enabled on this server"});
  auto receipt = trigger::publish_scoped(*services->publisher, *topic, std::move(*batch), tenant);
  if (!receipt) return trigger_error_to_status(std::move(receipt.error()));
  reply.set_offset(receipt->offset);
  *reply.mutable_produced_at() = wire::publish_time_to_wire(receipt->produced_at);
  return grpc::Status::OK;
}

// Sends every event of the stream until it ends, fails, or the call does.
grpc::Status forward(StreamCall& call, const trigger::Topic& topic,
                     trigger::PullStream<trigger::TriggerResult<trigger::BrokerEvent>>& events,
                     const StreamSend& send) {
  for (;;) {
    auto item = events.next(call.stop);
    if (!item) return call.stop.stop_requested() ? grpc::Status::CANCELLED : grpc::Status::OK;
    if (!*item) return trigger_error_to_status(std::move(item->error()));
    auto message = wire::topic_event_to_wire(topic.schema, std::move(**item));
    if (!message) return message.error();
    if (!send(*message)) return grpc::Status::CANCELLED;
  }
}

grpc::Status subscribe(const ClientServices& s, StreamCall& call,
                       const pb::SubscribeRequest& request, const StreamSend& send) {
  const auto& tenant = call.gate.tenant();
  log::Span in_span("subscribe", {{"tenant_id", tenant_debug(tenant)}});
  auto topic = lookup_request_topic(s, request.has_topic() ? &request.topic() : nullptr, tenant);
  if (!topic) return topic.error();
  auto services = topic_services(s);
  if (!services)
    return trigger_error_to_status(
        trigger::TriggerError::Driver{"topics are not enabled on this server"});
  auto predicate = trigger::compile_predicate(s.local->session()->db_session().engine(),
                                              *topic->schema, request.predicate());
  if (!predicate) return trigger_error_to_status(std::move(predicate.error()));
  std::optional<std::int64_t> from;
  if (request.has_from_offset()) from = request.from_offset();
  if (request.replay_only()) {
    auto replay = trigger::replay_topic(services->publisher->source(), *topic, tenant, from,
                                        std::move(*predicate));
    if (!replay) return trigger_error_to_status(std::move(replay.error()));
    return forward(call, *topic, **replay, send);
  }
  auto live =
      trigger::subscribe_topic(*services->tails, *topic, tenant, from, std::move(*predicate));
  if (!live) return trigger_error_to_status(std::move(live.error()));
  return forward(call, *topic, **live, send);
}

}  // namespace

void mount_trigger_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "Publish"),
      framed<pb::PublishRequest, pb::PublishResponse>(
          services, "publish", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request,
             auto& reply) { return publish(s, ctx.tenant, request, reply); }));
  router.set_stream_handler(
      method_path(kService, "Subscribe"),
      [services](StreamCall& call, const google::protobuf::Message& request,
                 const StreamSend& send) {
        return subscribe(*services, call, static_cast<const pb::SubscribeRequest&>(request), send);
      });
}

}  // namespace tavro::server
