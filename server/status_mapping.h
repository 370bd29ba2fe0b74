#pragma once

// Errors to gRPC statuses. The code is chosen by the error's kind alone (never
// by its text); the message is the error's display text; the typed detail
// travels in the status's binary details. The side channel's one error
// answer, for paths it does not serve, is here too.

#include <string>

#include <grpcpp/support/status.h>

#include "base/tavro_error.h"
#include "db/audit/audit_error.h"
#include "db/trigger/trigger.h"

namespace tavro::server {

grpc::StatusCode tavro_error_code(const TavroError& error);
grpc::Status tavro_error_to_status(TavroError error);
grpc::Status audit_error_to_status(audit::AuditError error);
// A topic error: the code by kind, a message of the mapping's own per kind
// (never the error's display text), and its typed detail.
grpc::Status trigger_error_to_status(trigger::TriggerError error);

// An HTTP error answer: its body is {"error":message,"code":code}.
struct HttpError {
  std::string message;
  std::string code;
  unsigned status = 500;
  std::string body() const;
};

// The answer for every side-channel path no route matches.
HttpError not_found_fallback();

}  // namespace tavro::server
