// What a publish carries in and a subscription sends out.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "wire/convert/conversions.h"
#include "wire/convert/wire_fields.h"

namespace tavro::wire {

using detail::invalid;

namespace {

// The first place two schemas differ, with both sides, in field order.
std::string schema_difference(const arrow::Schema& batch, const arrow::Schema& topic) {
  const std::size_t n = std::min(batch.num_fields(), topic.num_fields());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = *batch.field(i);
    const auto& t = *topic.field(i);
    if (!b.equals(t, true))
      return fmt::format("field {}: batch has `{}`, topic has `{}`", i, b.to_string(),
                         t.to_string());
  }
  if (batch.num_fields() != topic.num_fields())
    return fmt::format("batch has {} field(s), topic has {}", batch.num_fields(),
                       topic.num_fields());
  return "the schema metadata differs";
}

}  // namespace

WireResult<arrow::RecordBatch> publish_batch_from_wire(const v1::ArrowBatch& batch,
                                                       const arrow::Schema& schema) {
  auto batches = decode_ipc_batches(batch.data_header(), batch.data_body());
  if (!batches) return std::unexpected(batches.error());
  if (batches->empty()) return std::unexpected(invalid("batch IPC stream contains no batch"));
  if (batches->size() > 1)
    return std::unexpected(
        invalid(fmt::format("publish carries exactly one batch, got {}", batches->size())));
  if (const auto& got = *(*batches)[0].schema(); !got.equals(schema, true))
    return std::unexpected(invalid(fmt::format("batch schema does not match topic schema: {}",
                                               schema_difference(got, schema))));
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
