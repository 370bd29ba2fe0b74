#include "server/status_mapping.h"

#include <nlohmann/json.hpp>

#include "platform/flight/flight_status.h"
#include "wire/error_detail.h"

namespace tavro::server {

grpc::StatusCode tavro_error_code(const TavroError& error) {
  // One table for every door, the Flight SQL layer's own answers included;
  // only that layer tells the engine's errors apart by what went wrong in
  // them, where the server's own calls answer every one as Internal.
  if (error.kind() == TavroError::Kind::QueryEngine) return grpc::StatusCode::INTERNAL;
  return flight::status_code(error);
}

grpc::Status tavro_error_to_status(TavroError error) {
  return wire::status_with_tavro_error_detail(tavro_error_code(error), error.display(), error);
}

grpc::Status audit_error_to_status(audit::AuditError error) {
  // Codes by kind in declared order.
  static constexpr grpc::StatusCode kCodes[] = {
      grpc::StatusCode::INVALID_ARGUMENT,
      grpc::StatusCode::INVALID_ARGUMENT,
      grpc::StatusCode::FAILED_PRECONDITION,
      grpc::StatusCode::DATA_LOSS,
      grpc::StatusCode::FAILED_PRECONDITION,
      grpc::StatusCode::INTERNAL,
      grpc::StatusCode::INTERNAL,
      grpc::StatusCode::INTERNAL,
  };
  return wire::status_with_audit_error_detail(kCodes[error.payload().index()], error.display(),
                                              error);
}

std::string HttpError::body() const {
  nlohmann::ordered_json j;
  j["error"] = message;
  j["code"] = code;
  return j.dump();
}

HttpError not_found_fallback() {
  return HttpError{"Not found", "not_found", 404};
}

}  // namespace tavro::server
