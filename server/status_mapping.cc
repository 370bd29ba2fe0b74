#include "server/status_mapping.h"

#include <fmt/format.h>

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
      grpc::StatusCode::ALREADY_EXISTS,
  };
  return wire::status_with_audit_error_detail(kCodes[error.payload().index()], error.display(),
                                              error);
}

namespace {

template <typename... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

std::string debug_tenant(const std::optional<TenantId>& tenant) {
  return tenant ? "Some(" + tenant->debug() + ")" : std::string("None");
}

}  // namespace

grpc::Status trigger_error_to_status(trigger::TriggerError error) {
  using T = trigger::TriggerError;
  using C = grpc::StatusCode;
  auto [code, message] = std::visit(
      overloaded{
          [](const T::TopicNotFound& v) {
            return std::pair{C::NOT_FOUND, v.text};
          },
          [](const T::SchemaConflict& v) {
            return std::pair{C::FAILED_PRECONDITION,
                             fmt::format("schema conflict on {}: {}", v.topic, v.detail)};
          },
          [](const T::UnsupportedSchemaType& v) {
            return std::pair{
                C::INVALID_ARGUMENT,
                fmt::format("unsupported topic schema type for '{}': {}", v.column, v.data_type)};
          },
          [](const T::BatchSchemaMismatch& v) {
            return std::pair{C::INVALID_ARGUMENT, v.text};
          },
          [](const T::PublishTenantMismatch& v) {
            return std::pair{
                C::PERMISSION_DENIED,
                fmt::format("publish tenant mismatch on topic '{}': topic_tenant={}, "
                            "publish_tenant={}",
                            v.topic, debug_tenant(v.topic_tenant), debug_tenant(v.publish_tenant))};
          },
          [](const T::PredicateParse& v) {
            return std::pair{C::INVALID_ARGUMENT, "predicate: " + v.text};
          },
          [](const T::PredicateEval& v) {
            return std::pair{C::INTERNAL, "predicate: " + v.text};
          },
          [](const T::PredicateUnsupported& v) {
            return std::pair{C::INVALID_ARGUMENT, "predicate: " + v.text};
          },
          [](const T::BackingTable& v) {
            return std::pair{C::INTERNAL, "backing table: " + v.error.display()};
          },
          [](const T::Backend& v) {
            return std::pair{C::INTERNAL, "backend: " + v.error.display()};
          },
          [](const T::Driver& v) {
            return std::pair{C::UNAVAILABLE, "broker: " + v.text};
          },
          [](const T::Catalog& v) {
            return std::pair{C::INTERNAL, "catalog: " + v.text};
          },
      },
      error.payload());
  return wire::status_with_trigger_error_detail(code, std::move(message), error);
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
