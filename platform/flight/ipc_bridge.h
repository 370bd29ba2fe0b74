#pragma once

// Flight's use of the IPC format: each FlightData message is one IPC message
// (the flatbuffer header in data_header, the body in data_body), and schemas
// in FlightInfo, SchemaResult and prepared-statement results are
// encapsulated IPC schema messages.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Flight.pb.h"
#include "platform/arrow/arrow.h"
#include "platform/arrow/ipc.h"
#include "platform/flight/flight_message.h"

namespace tavro::flight {

// The schema as an encapsulated IPC message (continuation marker, length,
// flatbuffer Message, padding).
[[nodiscard]] Result<std::string> schema_bytes(const arrow::Schema& schema);

// Encodes one outgoing Flight data stream. The batch messages refer to the
// batch's memory (see flight_message.h); the batch may be dropped as soon as
// append_batch returns.
class FlightDataWriter {
 public:
  explicit FlightDataWriter(arrow::SchemaPtr schema) : encoder_(std::move(schema)) {}
  // The message that opens the stream.
  FlightMessage schema_message() const;
  // Appends the batch's messages, split so each body stays near target_bytes.
  [[nodiscard]] Status append_batch(const arrow::RecordBatch& batch, std::int64_t target_bytes,
                                    std::vector<FlightMessage>& out);

 private:
  arrow::ipc::Encoder encoder_;
};

// Reads the messages of an incoming Flight data stream (DoPut): the schema
// first, then record batches of that schema.
class FlightDataReader {
 public:
  // A batch for a record-batch message; nullopt for the schema (or a
  // dictionary) message.
  [[nodiscard]] Result<std::optional<arrow::RecordBatch>> read(
      const ::arrow::flight::protocol::FlightData& data);
  const arrow::SchemaPtr& schema() const { return decoder_.schema(); }

 private:
  arrow::ipc::Decoder decoder_;
};

}  // namespace tavro::flight
