#include "platform/flight/flight_status.h"

#include <string_view>

namespace tavro::flight {
namespace {

// DuckDB's exception types that say the statement itself is at fault.
constexpr std::string_view kClientFaults[] = {
    "Parser",
    "Binder",
    "Catalog",
    "Conversion",
    "Constraint",
    "Invalid Input",
    "Syntax",
    "Mismatch Type",
    "Out of Range",
    "Not implemented",
    "Dependency",
    "Invalid type",
    "Invalid",
    "Sequence",
    "Parameter Not Allowed",
    "Parameter Not Resolved",
    "Divide by Zero",
    "Decimal",
    "Unknown Type",
    "Expression",
    "Settings",
    "Invalid Configuration",
    "Missing Extension",
};

grpc::StatusCode engine_code(const EngineError& e) {
  const std::string& type = e.type();
  if (type == "INTERRUPT") return grpc::StatusCode::CANCELLED;
  if (type == "Out of Memory") return grpc::StatusCode::RESOURCE_EXHAUSTED;
  if (type == "Permission") return grpc::StatusCode::PERMISSION_DENIED;
  for (std::string_view t : kClientFaults) {
    if (type == t) return grpc::StatusCode::INVALID_ARGUMENT;
  }
  return grpc::StatusCode::INTERNAL;
}

}  // namespace

std::string printable_excerpt(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) {
    out +=
        (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
  }
  if (text.size() > max) out += "...";
  return out;
}

grpc::Status to_status(const TavroError& error) {
  grpc::StatusCode code = grpc::StatusCode::INTERNAL;
  switch (error.kind()) {
    case TavroError::Kind::QueryEngine:
      if (const auto* q = error.as<TavroError::QueryEngine>(); q && q->error) {
        code = engine_code(*q->error);
      }
      break;
    case TavroError::Kind::ResourcesExhausted: code = grpc::StatusCode::RESOURCE_EXHAUSTED; break;
    case TavroError::Kind::NotFound: code = grpc::StatusCode::NOT_FOUND; break;
    case TavroError::Kind::Tenant:
    case TavroError::Kind::TenantMismatch: code = grpc::StatusCode::PERMISSION_DENIED; break;
    case TavroError::Kind::Unavailable: code = grpc::StatusCode::UNAVAILABLE; break;
    case TavroError::Kind::Schema: code = grpc::StatusCode::INVALID_ARGUMENT; break;
    // A result-table statement that names a table no longer there, or one
    // still being written by another writer.
    case TavroError::Kind::RowGone: code = grpc::StatusCode::NOT_FOUND; break;
    case TavroError::Kind::CasFailed: code = grpc::StatusCode::ABORTED; break;
    default: break;
  }
  return grpc::Status(code, error.display());
}

}  // namespace tavro::flight
