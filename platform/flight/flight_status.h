#pragma once

// gRPC statuses of the Flight SQL layer's own failures.

#include <cstddef>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/tavro_error.h"

namespace tavro::flight {

// The status for an error of the query engine or of the columnar layer: the
// code follows what went wrong (the client's SQL, a cancelled statement,
// memory), the message is the error's display text.
grpc::Status to_status(const TavroError& error);

// At most `max` characters of untrusted text for a status message, each
// byte outside printable ASCII shown as '?', and "..." where it was cut.
std::string printable_excerpt(std::string_view text, std::size_t max);

inline grpc::Status invalid_argument(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}
inline grpc::Status not_found(std::string message) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, std::move(message));
}
inline grpc::Status unimplemented(std::string message) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(message));
}
inline grpc::Status internal(std::string message) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(message));
}

}  // namespace tavro::flight
