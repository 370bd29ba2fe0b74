#include "platform/flight/flight_status.h"

#include <atomic>
#include <string>
#include <string_view>

#include "base/client_text.h"
#include "base/engine_bridge.h"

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
  // A table the engine does not find is answered as the store's own roads
  // answer one (DROP, INSERT).
  if (missing_table(e)) return grpc::StatusCode::NOT_FOUND;
  const std::string& type = e.type();
  if (type == "INTERRUPT") return grpc::StatusCode::CANCELLED;
  if (type == "Out of Memory") return grpc::StatusCode::RESOURCE_EXHAUSTED;
  if (type == "Permission") return grpc::StatusCode::PERMISSION_DENIED;
  for (std::string_view t : kClientFaults) {
    if (type == t) return grpc::StatusCode::INVALID_ARGUMENT;
  }
  return grpc::StatusCode::INTERNAL;
}

grpc::StatusCode channel_code(const ChannelCatalogError& e) {
  using C = ChannelCatalogError;
  if (e.is<C::AlreadyExists>() || e.is<C::ColumnAlreadyDeclared>())
    return grpc::StatusCode::ALREADY_EXISTS;
  if (e.is<C::NotRegistered>()) return grpc::StatusCode::NOT_FOUND;
  if (e.is<C::ColumnConflict>()) return grpc::StatusCode::FAILED_PRECONDITION;
  return grpc::StatusCode::INVALID_ARGUMENT;
}

}  // namespace

grpc::StatusCode mutable_table_code(const MutableTableError& e) {
  using M = MutableTableError;
  if (e.is<M::NotFound>()) return grpc::StatusCode::NOT_FOUND;
  if (e.is<M::AlreadyExists>() || e.is<M::DuplicateKey>()) return grpc::StatusCode::ALREADY_EXISTS;
  if (e.is<M::WriteConflict>()) return grpc::StatusCode::ABORTED;
  if (e.is<M::Backend>()) return grpc::StatusCode::INTERNAL;
  if (e.is<M::SystemTable>()) return grpc::StatusCode::PERMISSION_DENIED;
  return grpc::StatusCode::INVALID_ARGUMENT;
}

std::string printable_excerpt(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : text.substr(0, max)) {
    out +=
        (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
  }
  if (text.size() > max) out += "...";
  return out;
}

grpc::StatusCode status_code(const TavroError& error) {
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
    // A table whose recorded production cannot be replayed, or whose
    // lineage loops: the state of the data, not a failure of the server.
    case K::NotRecomputable:
    case K::DependencyCycle:
    case K::DefinitionDrift: return S::FAILED_PRECONDITION;
    case K::TenantMismatch: return S::PERMISSION_DENIED;
    // A write that lost a race: running it again may succeed.
    case K::LeaseLost:
    case K::CasFailed:
    case K::ParentMoved:
    case K::JobAttemptSuperseded: return S::ABORTED;
    case K::JobCancelled: return S::CANCELLED;
    case K::Unavailable: return S::UNAVAILABLE;
    case K::ResourcesExhausted: return S::RESOURCE_EXHAUSTED;
    case K::Catalog:
      if (error.as<TavroError::Catalog>()->name_taken) return S::ALREADY_EXISTS;
      return error.as<TavroError::Catalog>()->names_nothing ? S::NOT_FOUND : S::INTERNAL;
    case K::QueryEngine:
      if (const auto* q = error.as<TavroError::QueryEngine>(); q && q->error)
        return engine_code(*q->error);
      return S::INTERNAL;
    case K::ChannelCatalog: return channel_code(error.as<TavroError::ChannelCatalog>()->error);
    case K::MutableTable: return mutable_table_code(error.as<TavroError::MutableTable>()->error);
    default: return S::INTERNAL;
  }
}

namespace {
std::atomic<StatusMapping> g_mapping{nullptr};
}  // namespace

void install_status_mapping(StatusMapping mapping) {
  g_mapping = mapping;
}

namespace {

grpc::Status base_status(const TavroError& error) {
  return grpc::Status(status_code(error), client_text(error.display()));
}

}  // namespace

grpc::Status to_status(const TavroError& error) {
  grpc::Status status = base_status(error);
  if (const StatusMapping mapping = g_mapping.load()) return mapping(std::move(status), error);
  return status;
}

}  // namespace tavro::flight
