#include "server/flight_front.h"

#include <fmt/format.h>

#include "platform/flight/commands.h"
#include "platform/flight/flight_status.h"
#include "server/status_mapping.h"
#include "wire/error_detail.h"

namespace tavro::server {

namespace P = flight::protocol;

std::expected<flight::QueryState, grpc::Status> TenantStateProvider::state_for_request(
    const flight::RequestInfo& request) {
  const std::string* header = request.header(kSessionHeader);
  std::shared_ptr<GateCall> call;
  if (gate_ && request.context)
    call = gate_->call_of(static_cast<const grpc::ServerContextBase*>(request.context));
  // The gate resolved the tenant of a call that passed it.
  auto resolved = call ? SessionStoreResolver::Resolved{call->has_session(), call->tenant()}
                       : resolver_.resolve_session(header);
  const std::optional<TenantId>& tenant = resolved.tenant;
  // Client connections carry the statement gate: only queries (and, through
  // the store road, store statements) run for a client.
  auto conn = session_->connect_client(tenant, read_only_without_session_ && !resolved.session);
  if (!conn) return std::unexpected(tavro_error_to_status(std::move(conn.error())));
  std::shared_ptr<db::QueryConnection> owner(std::move(*conn));
  flight::QueryState state;
  // The engine connection lives as long as the query connection that owns
  // its tenant binding.
  state.connection = std::shared_ptr<engine::Connection>(owner, &owner->engine_connection());
  if (call) call->attach_connection(state.connection);
  // Prepared statements are visible only under the same session and tenant.
  auto session_id = session_id_from_header(header);
  state.scope = fmt::format(
      "{}|{}", tenant ? tenant->to_string() : std::string("-"),
      session_id && resolver_.store()->contains(*session_id) ? *session_id : std::string());
  return state;
}

namespace {

template <typename T>
class RefusedWriter final : public grpc::ServerWriteReactor<T> {
 public:
  explicit RefusedWriter(const grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

template <typename In, typename Out>
class RefusedBidi final : public grpc::ServerBidiReactor<In, Out> {
 public:
  explicit RefusedBidi(const grpc::Status& status) { this->Finish(status); }
  void OnDone() override { delete this; }
};

grpc::ServerUnaryReactor* refused_unary(grpc::CallbackServerContext* context,
                                        const grpc::Status& status) {
  auto* r = context->DefaultReactor();
  r->Finish(status);
  return r;
}

}  // namespace

namespace {

// The layer's statuses keep their codes and texts and carry the error's
// typed detail, as every other door's do.
grpc::Status with_error_detail(grpc::Status status, const TavroError& error) {
  return wire::status_with_tavro_error_detail(status.error_code(), status.error_message(), error);
}

}  // namespace

TenantFlightService::TenantFlightService(std::shared_ptr<TenantStateProvider> provider,
                                         std::shared_ptr<CallGate> gate,
                                         flight::FlightSqlOptions options)
    : provider_(provider), gate_(std::move(gate)), layer_(std::move(provider), std::move(options)) {
  flight::install_status_mapping(&with_error_detail);
}

std::optional<grpc::Status> TenantFlightService::refused(grpc::CallbackServerContext* context,
                                                         std::string_view method) const {
  if (!gate_) return std::nullopt;
  return gate_->enter(context, fmt::format("/arrow.flight.protocol.FlightService/{}", method))
      ->refusal();
}

grpc::ServerBidiReactor<P::HandshakeRequest, P::HandshakeResponse>* TenantFlightService::Handshake(
    grpc::CallbackServerContext* context) {
  if (auto s = refused(context, "Handshake"))
    return new RefusedBidi<P::HandshakeRequest, P::HandshakeResponse>(*s);
  return layer_.Handshake(context);
}

grpc::ServerWriteReactor<P::FlightInfo>* TenantFlightService::ListFlights(
    grpc::CallbackServerContext* context, const P::Criteria* request) {
  if (auto s = refused(context, "ListFlights")) return new RefusedWriter<P::FlightInfo>(*s);
  return layer_.ListFlights(context, request);
}

grpc::ServerUnaryReactor* TenantFlightService::GetFlightInfo(grpc::CallbackServerContext* context,
                                                             const P::FlightDescriptor* request,
                                                             P::FlightInfo* response) {
  if (auto s = refused(context, "GetFlightInfo")) return refused_unary(context, *s);
  return layer_.GetFlightInfo(context, request, response);
}

grpc::ServerUnaryReactor* TenantFlightService::PollFlightInfo(grpc::CallbackServerContext* context,
                                                              const P::FlightDescriptor* request,
                                                              P::PollInfo* response) {
  if (auto s = refused(context, "PollFlightInfo")) return refused_unary(context, *s);
  return layer_.PollFlightInfo(context, request, response);
}

grpc::ServerUnaryReactor* TenantFlightService::GetSchema(grpc::CallbackServerContext* context,
                                                         const P::FlightDescriptor* request,
                                                         P::SchemaResult* response) {
  if (auto s = refused(context, "GetSchema")) return refused_unary(context, *s);
  return layer_.GetSchema(context, request, response);
}

namespace {

// The SQL of a statement-query ticket; none for every other request, which
// the layer answers itself.
std::optional<std::string> statement_ticket_sql(const grpc::ByteBuffer& request) {
  grpc::ByteBuffer bytes = request;  // shares the slices; parsing consumes them
  P::Ticket ticket;
  if (!grpc::SerializationTraits<P::Ticket>::Deserialize(&bytes, &ticket).ok()) return std::nullopt;
  auto command = flight::decode_ticket(ticket.ticket());
  if (!command) return std::nullopt;
  const auto* query = std::get_if<flight::sql::CommandStatementQuery>(&*command);
  if (!query) return std::nullopt;
  return query->query();
}

}  // namespace

grpc::ServerWriteReactor<flight::FlightMessage>* TenantFlightService::DoGet(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request) {
  if (auto s = refused(context, "DoGet")) return new RefusedWriter<flight::FlightMessage>(*s);
  // A statement ticket whose SQL does not parse, or that the client gate
  // refuses, is answered here with the error's typed detail.
  if (auto sql = statement_ticket_sql(*request))
    if (auto checked = provider_->check_statement(*sql); !checked)
      return new RefusedWriter<flight::FlightMessage>(
          tavro_error_to_status(std::move(checked.error())));
  return layer_.DoGet(context, request);
}

grpc::ServerBidiReactor<P::FlightData, P::PutResult>* TenantFlightService::DoPut(
    grpc::CallbackServerContext* context) {
  if (auto s = refused(context, "DoPut")) return new RefusedBidi<P::FlightData, P::PutResult>(*s);
  return layer_.DoPut(context);
}

grpc::ServerBidiReactor<P::FlightData, P::FlightData>* TenantFlightService::DoExchange(
    grpc::CallbackServerContext* context) {
  if (auto s = refused(context, "DoExchange"))
    return new RefusedBidi<P::FlightData, P::FlightData>(*s);
  return layer_.DoExchange(context);
}

grpc::ServerWriteReactor<P::Result>* TenantFlightService::DoAction(
    grpc::CallbackServerContext* context, const P::Action* request) {
  if (auto s = refused(context, "DoAction")) return new RefusedWriter<P::Result>(*s);
  return layer_.DoAction(context, request);
}

grpc::ServerWriteReactor<P::ActionType>* TenantFlightService::ListActions(
    grpc::CallbackServerContext* context, const P::Empty* request) {
  if (auto s = refused(context, "ListActions")) return new RefusedWriter<P::ActionType>(*s);
  return layer_.ListActions(context, request);
}

}  // namespace tavro::server
