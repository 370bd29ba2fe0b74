#pragma once

// Test-only: reads a message in wire form back with protobuf's own parser,
// so that tests check the bytes the layer writes by hand against an
// independent decoder.

#include <optional>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "platform/flight/flight_message.h"

namespace tavro::flight::testing {

inline std::optional<FlightData> parse_wire(const FlightMessage& message) {
  FlightMessage copy = message;  // parsing consumes the buffer's slices
  FlightData data;
  if (!grpc::SerializationTraits<FlightData>::Deserialize(&copy, &data).ok()) return std::nullopt;
  return data;
}

}  // namespace tavro::flight::testing
