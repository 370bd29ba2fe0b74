#include "server/status_mapping.h"

#include <nlohmann/json.hpp>

#include "wire/error_detail.h"

namespace tavro::server {

namespace {

grpc::StatusCode channel_code(const ChannelCatalogError& e) {
  using C = ChannelCatalogError;
  if (e.is<C::AlreadyExists>() || e.is<C::ColumnAlreadyDeclared>())
    return grpc::StatusCode::ALREADY_EXISTS;
  if (e.is<C::NotRegistered>()) return grpc::StatusCode::NOT_FOUND;
  if (e.is<C::ColumnConflict>()) return grpc::StatusCode::FAILED_PRECONDITION;
  return grpc::StatusCode::INVALID_ARGUMENT;
}

grpc::StatusCode mutable_code(const MutableTableError& e) {
  using M = MutableTableError;
  if (e.is<M::NotFound>()) return grpc::StatusCode::NOT_FOUND;
  if (e.is<M::AlreadyExists>()) return grpc::StatusCode::ALREADY_EXISTS;
  if (e.is<M::WriteConflict>()) return grpc::StatusCode::ABORTED;
  if (e.is<M::Backend>()) return grpc::StatusCode::INTERNAL;
  if (e.is<M::SystemTable>()) return grpc::StatusCode::PERMISSION_DENIED;
  return grpc::StatusCode::INVALID_ARGUMENT;
}

}  // namespace

grpc::StatusCode tavro_error_code(const TavroError& error) {
  using K = TavroError::Kind;
  using S = grpc::StatusCode;
  switch (error.kind()) {
    case K::Config:
    case K::Source:
    case K::Model:
    case K::Eval:
    case K::Tenant:
    case K::Schema:
    case K::NoQueryEncoder:
    case K::InvalidKey:
    case K::NonUniqueKey:
    case K::AmbiguousAsofMatch:
    case K::EmptyTrainingSet: return S::INVALID_ARGUMENT;
    case K::NotFound:
    case K::MissingManifest:
    case K::RowGone:
    case K::VersionUnavailable: return S::NOT_FOUND;
    case K::ModelReferenced:
    case K::SourceBusy:
    case K::NotRefreshable:
    case K::DefinitionDrift: return S::FAILED_PRECONDITION;
    case K::TenantMismatch: return S::PERMISSION_DENIED;
    case K::LeaseLost:
    case K::CasFailed:
    case K::ParentMoved:
    case K::JobAttemptSuperseded: return S::ABORTED;
    case K::JobCancelled: return S::CANCELLED;
    case K::Unavailable: return S::UNAVAILABLE;
    case K::ResourcesExhausted: return S::RESOURCE_EXHAUSTED;
    case K::ChannelCatalog: return channel_code(error.as<TavroError::ChannelCatalog>()->error);
    case K::MutableTable: return mutable_code(error.as<TavroError::MutableTable>()->error);
    default: return S::INTERNAL;
  }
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
