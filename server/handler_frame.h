#pragma once

// Internal to server/: the frame every tavro.v1 handler runs in (see
// client_services.h): its span, the caller's request context, the refusals
// it shares with every handler, and the guard of writes for callers without
// a session.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "ai/session/inference_session.h"
#include "base/utf8.h"
#include "platform/telemetry/log.h"
#include "server/call_gate.h"
#include "server/client_services.h"
#include "server/service_router.h"
#include "server/status_mapping.h"

namespace tavro::server {

// The router's path of one method of a service ("/tavro.v1.<package>.<Service>/").
inline std::string method_path(std::string_view service, std::string_view method) {
  return std::string(service) + std::string(method);
}

// "None" or "Some(TenantId(<uuid>))".
inline std::string tenant_debug(const std::optional<TenantId>& tenant) {
  return tenant ? "Some(" + tenant->debug() + ")" : std::string("None");
}

inline grpc::Status invalid_argument(std::string text) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

// "{} is required"
inline grpc::Status required_field_refusal(std::string_view field) {
  return invalid_argument(std::string(field) + " is required");
}

// The longest id of a source, topic, channel or mutable table a client may
// name, in bytes: ids become catalog keys and engine names, and the texts
// that name them travel back in a status a connection must carry.
inline constexpr std::size_t kMaxClientIdBytes = 256;

// An id a client names, checked before anything is written: present, at
// most kMaxClientIdBytes, UTF-8 with no control character. nullopt when it
// may be used.
inline std::optional<grpc::Status> client_id_refusal(std::string_view field, std::string_view id) {
  if (id.empty()) return required_field_refusal(field);
  if (id.size() > kMaxClientIdBytes)
    return invalid_argument(std::string(field) + " is longer than " +
                            std::to_string(kMaxClientIdBytes) + " bytes");
  bool control = false;
  for (unsigned char c : id) control = control || c < 0x20 || c == 0x7f;
  if (control || !valid_utf8(id))
    return invalid_argument(std::string(field) +
                            " must be UTF-8 text of visible characters (no control characters)");
  return std::nullopt;
}

enum class Access : std::uint8_t { Read, Write };

// The refusal of a write by a caller without a session while sessions are
// authenticated.
inline std::optional<grpc::Status> refuse_anonymous_write(const ClientServices& services,
                                                          const GateCall& call, Access access) {
  if (access == Access::Read || !services.auth || call.has_session()) return std::nullopt;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      "a caller without a session may read but not change anything: bind a "
                      "session with CatalogService/SetTenant and send its tavro-session-id");
}

// A unary handler in the frame: body(services, ctx, request, reply) runs
// inside the method's span with the caller's request context.
template <typename Request, typename Reply, typename Body>
UnaryHandler framed(std::shared_ptr<const ClientServices> services, std::string span, Access access,
                    Body body) {
  return [services = std::move(services), span = std::move(span), access, body = std::move(body)](
             UnaryCall& call, const google::protobuf::Message& request,
             google::protobuf::Message& reply) -> grpc::Status {
    log::Span in_span(span, {{"tenant_id", tenant_debug(call.gate.tenant())}});
    if (auto refused = refuse_anonymous_write(*services, call.gate, access)) return *refused;
    auto ctx = ai::RequestContext{call.gate.tenant(), call.gate.stop_token()};
    if (const auto deadline = call.gate.deadline()) {
      ctx.deadline = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         *deadline - std::chrono::system_clock::now());
    }
    return body(*services, ctx, static_cast<const Request&>(request), static_cast<Reply&>(reply));
  };
}

}  // namespace tavro::server
