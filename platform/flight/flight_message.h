#pragma once

// Flight data messages in the form gRPC sends them. A result message is
// mostly Arrow buffers; rather than copying them into a protobuf and the
// protobuf into gRPC's buffer, the FlightData encoding is written here (the
// field tags and lengths, and the IPC header) and each body buffer goes to
// gRPC as a slice that points into the batch's memory. The batch is held
// until gRPC releases the last of those slices, which may be after the call
// itself has ended.

#include <grpcpp/support/byte_buffer.h>

#include "Flight.pb.h"
#include "platform/arrow/ipc.h"

namespace tavro::flight {

using FlightData = ::arrow::flight::protocol::FlightData;

// A FlightData message already encoded (the protobuf wire form).
using FlightMessage = grpc::ByteBuffer;

// The wire form of a protobuf message (schemas, small answers).
FlightMessage wire_message(const FlightData& data);

// The wire form of an IPC message whose body is sent in place: the data
// header is the message's metadata, the data body its pieces and padding.
FlightMessage wire_message(const arrow::ipc::ReferencedMessage& message);

}  // namespace tavro::flight
