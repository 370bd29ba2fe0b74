// The hand-written FlightData encoding, read back by protobuf's own parser:
// the same header and body as the copying encoder, for batches whose body
// needs rewritten pieces (sliced bitmaps, rebased offsets, dictionaries),
// and a message that outlives the batch and the encoder's result.

#include <gtest/gtest.h>

#include "platform/arrow/ipc.h"
#include "platform/arrow/testing/test_sample.h"
#include "platform/flight/flight_message.h"
#include "platform/flight/testing/flight_message_testing.h"

namespace tavro::flight {
namespace {

using arrow::testing::ok;
using arrow::testing::sample_batch;

// A column large enough that its buffer is sent in place rather than copied.
arrow::RecordBatch wide_batch(std::int64_t rows) {
  std::vector<std::optional<std::int64_t>> values;
  for (std::int64_t i = 0; i < rows; ++i)
    values.push_back(i % 7 == 0 ? std::nullopt : std::optional(i * 3));
  auto column = ok(arrow::make_array<std::int64_t>(arrow::int64(), values));
  return ok(arrow::RecordBatch::make(arrow::schema({arrow::field("v", arrow::int64())}), {column}));
}

TEST(FlightMessageTest, InPlaceMessagesCarryTheCopyingEncodersBytes) {
  const arrow::RecordBatch sample = sample_batch();
  const arrow::RecordBatch wide = wide_batch(100'003);
  struct Case {
    const char* name;
    arrow::RecordBatch batch;
  };
  const Case cases[] = {
      {"whole sample", sample},
      {"sample from row 1 (bitmaps shifted, offsets rebased)", sample.slice(1, 3)},
      {"sample's last row", sample.slice(4, 1)},
      {"wide column", wide},
      {"wide column from row 5", wide.slice(5, 60'000)},
  };
  for (const auto& c : cases) {
    // Fresh encoders: each sends the batch's dictionaries once.
    arrow::ipc::Encoder copying(c.batch.schema());
    arrow::ipc::Encoder in_place(c.batch.schema());
    auto want = copying.batch_messages(c.batch);
    auto got = in_place.batch_messages_in_place(c.batch);
    ASSERT_TRUE(want && got) << c.name;
    ASSERT_EQ(want->size(), got->size()) << c.name;
    for (std::size_t i = 0; i < want->size(); ++i) {
      auto data = testing::parse_wire(wire_message((*got)[i]));
      ASSERT_TRUE(data) << c.name << ", message " << i << ": protobuf cannot parse it";
      EXPECT_EQ(data->data_header(), (*want)[i].metadata) << c.name << ", message " << i;
      EXPECT_TRUE(data->data_body() == (*want)[i].body)
          << c.name << ", message " << i << ": body differs";
      EXPECT_EQ(static_cast<std::int64_t>(data->data_body().size()), (*got)[i].body_size) << c.name;
    }
  }
}

TEST(FlightMessageTest, TheMessageKeepsTheBatchAlive) {
  FlightMessage message;
  std::string want_body;
  {
    auto batch = wide_batch(50'000).slice(3, 40'000);
    arrow::ipc::Encoder copying(batch.schema());
    want_body = ok(copying.batch_messages(batch)).back().body;
    arrow::ipc::Encoder in_place(batch.schema());
    message = wire_message(ok(in_place.batch_messages_in_place(batch)).back());
  }
  // The batch, the encoder's result and its owner handle are gone; only the
  // message's slices refer to the batch's memory now.
  auto data = testing::parse_wire(message);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->data_body() == want_body);
}

TEST(FlightMessageTest, ProtobufMessagesAreWrittenAsProtobufWritesThem) {
  FlightData data;
  data.set_data_header(std::string("header\0bytes", 12));
  data.set_app_metadata("app");
  data.set_data_body(std::string(70'000, 'b'));
  auto back = testing::parse_wire(wire_message(data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), data.SerializeAsString());
}

}  // namespace
}  // namespace tavro::flight
