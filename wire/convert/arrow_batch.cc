#include "wire/convert/conversions.h"

#include <fmt/format.h>

#include "platform/arrow/ipc.h"
#include "tavro/v1/common.pb.h"

namespace tavro::wire {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

WireResult<std::string> encode_ipc_batches(const arrow::SchemaPtr& schema,
                                           std::span<const arrow::RecordBatch> batches) {
  auto stream = arrow::ipc::encode_stream(schema, batches);
  if (!stream)
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL,
                                        fmt::format("batch encode: {}", stream.error().display())));
  return std::move(*stream);
}

WireResult<v1::ArrowBatch> batches_to_wire(std::span<const arrow::RecordBatch> batches) {
  v1::ArrowBatch out;
  if (batches.empty()) return out;
  auto stream = encode_ipc_batches(batches.front().schema(), batches);
  if (!stream) return std::unexpected(stream.error());
  out.set_data_body(std::move(*stream));
  return out;
}

WireResult<std::vector<arrow::RecordBatch>> decode_ipc_batches(std::string_view data_header,
                                                               std::string_view data_body) {
  if (data_header.empty() && data_body.empty()) return std::vector<arrow::RecordBatch>{};
  std::string joined;
  joined.reserve(data_header.size() + data_body.size());
  joined.append(data_header).append(data_body);
  auto contents = arrow::ipc::decode_stream(bytes_of(joined));
  if (!contents)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                     fmt::format("batch decode: {}", contents.error().display())));
  return std::move(contents->batches);
}

WireResult<arrow::SchemaPtr> schema_from_wire(std::string_view bytes) {
  if (bytes.empty())
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "schema is required"));
  auto schema = arrow::ipc::read_schema(bytes_of(bytes));
  if (!schema)
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                     fmt::format("schema decode: {}", schema.error().display())));
  return std::move(*schema);
}

}  // namespace tavro::wire
