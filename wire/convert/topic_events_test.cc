#include <chrono>

#include <gtest/gtest.h>

#include "wire/convert/conversions.h"

namespace tavro::wire {
namespace {

arrow::RecordBatch batch_of(const arrow::SchemaPtr& schema, std::vector<std::int64_t> values) {
  std::vector<std::optional<std::int64_t>> cells(values.begin(), values.end());
  auto column = arrow::make_array<std::int64_t>(arrow::int64(), cells);
  EXPECT_TRUE(column.has_value());
  auto batch = arrow::RecordBatch::make(schema, {*column});
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

v1::ArrowBatch stream_of(const arrow::SchemaPtr& schema, std::vector<arrow::RecordBatch> batches) {
  auto bytes = encode_ipc_batches(schema, batches);
  EXPECT_TRUE(bytes.has_value());
  v1::ArrowBatch out;
  out.set_data_body(*bytes);
  return out;
}

TEST(TopicPublish, OneBatchOfTheTopicsSchemaExactly) {
  const auto topic = arrow::schema({arrow::field("x", arrow::int64(), false)}, {{"k", "v"}});
  const auto nullable = arrow::schema({arrow::field("x", arrow::int64(), true)}, {{"k", "v"}});
  const auto extra =
      arrow::schema({arrow::field("x", arrow::int64(), false)}, {{"k", "v"}, {"more", "1"}});
  const auto renamed = arrow::schema({arrow::field("y", arrow::int64(), false)}, {{"k", "v"}});
  struct Case {
    const char* what;
    v1::ArrowBatch wire;
    std::string refusal;  // empty: published
  };
  const Case cases[] = {
      {"three empty fields", v1::ArrowBatch{}, "batch IPC stream contains no batch"},
      {"schema only", stream_of(topic, {}), "batch IPC stream contains no batch"},
      {"two batches", stream_of(topic, {batch_of(topic, {1}), batch_of(topic, {2})}),
       "publish carries exactly one batch, got 2"},
      {"nullable where the topic is not", stream_of(nullable, {batch_of(nullable, {1})}),
       "batch schema does not match topic schema: field 0: batch has `x: Int64`, topic has `x: "
       "Int64 not null`"},
      {"another name", stream_of(renamed, {batch_of(renamed, {1})}),
       "batch schema does not match topic schema: field 0: batch has `y: Int64 not null`, topic "
       "has `x: Int64 not null`"},
      {"a metadata entry the topic lacks", stream_of(extra, {batch_of(extra, {1})}),
       "batch schema does not match topic schema: the schema metadata differs"},
      {"one matching batch", stream_of(topic, {batch_of(topic, {4, 5})}), ""},
  };
  for (const auto& c : cases) {
    auto out = publish_batch_from_wire(c.wire, *topic);
    if (c.refusal.empty()) {
      ASSERT_TRUE(out.has_value()) << c.what << ": " << out.error().error_message();
      EXPECT_EQ(out->num_rows(), 2) << c.what;
    } else {
      ASSERT_FALSE(out.has_value()) << c.what;
      EXPECT_EQ(out.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
      EXPECT_EQ(out.error().error_message(), c.refusal) << c.what;
    }
  }
  v1::ArrowBatch garbage;
  garbage.set_data_body("not a stream");
  EXPECT_TRUE(
      publish_batch_from_wire(garbage, *topic).error().error_message().starts_with("batch decode"));
}

TEST(TopicPublish, InstantsAsSecondsAndNonNegativeNanos) {
  using namespace std::chrono;
  struct Case {
    nanoseconds since_epoch;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  const Case cases[] = {
      {days(1) + seconds(1) + milliseconds(500), 86401, 500000000},  // 1970-01-02T00:00:01.5Z
      {nanoseconds(0), 0, 0},
      {milliseconds(-250), -1, 750000000},
      {-days(365) - nanoseconds(1), -31536001, 999999999},
  };
  for (const auto& c : cases) {
    auto t = publish_time_to_wire(
        trigger::Clock::time_point(duration_cast<trigger::Clock::duration>(c.since_epoch)));
    EXPECT_EQ(t.seconds(), c.seconds) << c.since_epoch.count();
    EXPECT_EQ(t.nanos(), c.nanos) << c.since_epoch.count();
  }
}

TEST(TopicSubscribe, EventsCarryTheirBatchOffsetAndPublishTime) {
  const auto topic = arrow::schema({arrow::field("x", arrow::int64(), false)});
  trigger::BrokerEvent event;
  event.event.offset = 41;
  event.event.batch = batch_of(topic, {7, 8, 9});
  event.event.produced_at = trigger::Clock::time_point(std::chrono::seconds(5));
  event.produced_at = trigger::Clock::time_point(std::chrono::seconds(9));
  auto wire = topic_event_to_wire(topic, event);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(wire->offset(), 41);
  EXPECT_EQ(wire->produced_at().seconds(), 9);
  EXPECT_TRUE(wire->batch().data_header().empty());
  EXPECT_TRUE(wire->batch().app_metadata().empty());
  // What a subscriber receives publishes again as the same batch.
  auto back = publish_batch_from_wire(wire->batch(), *topic);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->num_rows(), 3);
}

}  // namespace
}  // namespace tavro::wire
