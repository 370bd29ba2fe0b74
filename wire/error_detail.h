#pragma once

// Typed error details: the system's errors as protobuf messages of package
// tavro.v1.error, carried in a google.rpc.Status inside a gRPC status's
// binary details ("grpc-status-details-bin"). A client tells failures apart
// by the detail's case and reads its fields without parsing the message.
//
// This layer never chooses a code; the server's error mapping does.

#include <string>

#include <grpcpp/support/status.h>

#include "base/tavro_error.h"
#include "db/audit/audit_error.h"
#include "db/trigger/trigger.h"

namespace tavro::v1::error {
class TavroErrorDetail;
class AuditErrorDetail;
class TriggerErrorDetail;
class MutableTableDetail;
class BackendErrorDetail;
}  // namespace tavro::v1::error

namespace tavro::wire {

inline constexpr const char* kTavroErrorDetailType =
    "type.googleapis.com/tavro.v1.error.TavroErrorDetail";
inline constexpr const char* kAuditErrorDetailType =
    "type.googleapis.com/tavro.v1.error.AuditErrorDetail";
inline constexpr const char* kTriggerErrorDetailType =
    "type.googleapis.com/tavro.v1.error.TriggerErrorDetail";

void tavro_error_detail_from_error(const TavroError& error,
                                   tavro::v1::error::TavroErrorDetail& out);
void audit_error_detail_from_error(const audit::AuditError& error,
                                   tavro::v1::error::AuditErrorDetail& out);
void trigger_error_detail_from_error(const trigger::TriggerError& error,
                                     tavro::v1::error::TriggerErrorDetail& out);
void mutable_table_detail_from_error(const MutableTableError& error,
                                     tavro::v1::error::MutableTableDetail& out);
void backend_error_detail_from_error(const BackendError& error,
                                     tavro::v1::error::BackendErrorDetail& out);

// A status with the code, the message and the error's typed detail.
grpc::Status status_with_tavro_error_detail(grpc::StatusCode code, std::string message,
                                            const TavroError& error);
grpc::Status status_with_audit_error_detail(grpc::StatusCode code, std::string message,
                                            const audit::AuditError& error);
grpc::Status status_with_trigger_error_detail(grpc::StatusCode code, std::string message,
                                              const trigger::TriggerError& error);

}  // namespace tavro::wire
