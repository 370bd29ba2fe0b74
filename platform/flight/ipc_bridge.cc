#include "platform/flight/ipc_bridge.h"

namespace tavro::flight {

using ::arrow::flight::protocol::FlightData;

Result<std::string> schema_bytes(const arrow::Schema& schema) {
  arrow::ipc::Encoder encoder(std::make_shared<arrow::Schema>(schema));
  std::string out;
  arrow::ipc::append_framed(encoder.schema_message(), out);
  return out;
}

FlightMessage FlightDataWriter::schema_message() const {
  auto message = encoder_.schema_message();
  FlightData data;
  data.set_data_header(std::move(message.metadata));
  return wire_message(data);
}

Status FlightDataWriter::append_batch(const arrow::RecordBatch& batch, std::int64_t target_bytes,
                                      std::vector<FlightMessage>& out) {
  // The pieces are row slices of the batch: offsets into the same buffers.
  for (const auto& piece : arrow::ipc::split_for_flight(batch, target_bytes)) {
    auto messages = encoder_.batch_messages_in_place(piece);
    if (!messages) return fail(messages.error());
    for (const auto& m : *messages) out.push_back(wire_message(m));
  }
  return {};
}

Result<std::optional<arrow::RecordBatch>> FlightDataReader::read(const FlightData& data) {
  const std::string& body = data.data_body();
  // The decoded arrays point into the body: give it aligned memory of its own.
  auto buffer = arrow::Buffer::copy_of(body.data(), static_cast<std::int64_t>(body.size()));
  const auto* header = reinterpret_cast<const std::uint8_t*>(data.data_header().data());
  return decoder_.consume(std::span<const std::uint8_t>(header, data.data_header().size()), buffer);
}

}  // namespace tavro::flight
