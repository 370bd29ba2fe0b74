#pragma once

// gRPC statuses of the Flight SQL layer's own failures.

#include <cstddef>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "base/tavro_error.h"

namespace tavro::flight {

// The code of an error, chosen by its kind alone (never by its text); for
// the kinds that wrap another error, by the wrapped error's kind. A query
// engine error's code follows what went wrong: the client's SQL, a
// cancelled statement, memory, a refusal.
grpc::StatusCode status_code(const TavroError& error);

// The status for an error: its code, and its display text as the message,
// as the installed mapping shapes it.
grpc::Status to_status(const TavroError& error);

// How the process serving the layer answers an error that planning or
// running a statement met, given the status to_status would answer with:
// the server's adds the error's typed detail. Installed once, before any
// call is served; none installed, the status goes out as it is.
using StatusMapping = grpc::Status (*)(grpc::Status status, const TavroError& error);
void install_status_mapping(StatusMapping mapping);

// The code of a mutable-table error, by its kind: the same for a statement
// on the Flight SQL front and for the mutable-table services.
grpc::StatusCode mutable_table_code(const MutableTableError& error);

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
