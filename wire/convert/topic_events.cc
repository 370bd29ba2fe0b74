// What a publish carries in and a subscription sends out.

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "wire/convert/conversions.h"
#include "wire/convert/wire_fields.h"

namespace tavro::wire {

using detail::invalid;

WireResult<arrow::RecordBatch> publish_batch_from_wire(const v1::ArrowBatch& batch,
                                                       const arrow::Schema& schema) {
  auto batches = decode_ipc_batches(batch.data_header(), batch.data_body());
  if (!batches) return std::unexpected(batches.error());
  if (batches->empty()) return std::unexpected(invalid("batch IPC stream contains no batch"));
  if (batches->size() > 1)
    return std::unexpected(
        invalid(fmt::format("publish carries exactly one batch, got {}", batches->size())));
  if (!(*batches)[0].schema()->equals(schema, true))
    return std::unexpected(invalid("batch schema does not match topic schema"));
  return std::move((*batches)[0]);
}

google::protobuf::Timestamp publish_time_to_wire(trigger::Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  google::protobuf::Timestamp out;
  out.set_seconds(secs.count());
  out.set_nanos(static_cast<std::int32_t>((ns - secs).count()));
  return out;
}

WireResult<v1::trigger::SubscribeResponse> topic_event_to_wire(const arrow::SchemaPtr& schema,
                                                               trigger::BrokerEvent event) {
  auto bytes = encode_ipc_batches(schema, std::span(&event.event.batch, 1));
  if (!bytes) return std::unexpected(bytes.error());
  v1::trigger::SubscribeResponse out;
  out.set_offset(event.event.offset);
  *out.mutable_produced_at() = publish_time_to_wire(event.produced_at);
  out.mutable_batch()->set_data_body(std::move(*bytes));
  return out;
}

}  // namespace tavro::wire
