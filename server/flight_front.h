#pragma once

// The Flight SQL front of the main listener: arrow.flight.protocol.
// FlightService over the Flight SQL layer. It gives the layer a query-state
// provider that scopes every query to the tenant of the caller's session
// (no session header: no tenant, so shared rows only). Every method passes
// the call gate at its entry; a call the gate refuses is answered with the
// gate's status before the layer sees it. Every other call is forwarded to
// the layer unchanged.

#include <memory>

#include "db/session/session.h"
#include "platform/flight/flight_sql_service.h"
#include "server/call_gate.h"
#include "server/session_store.h"

namespace tavro::server {

class TenantStateProvider final : public flight::StateProvider {
 public:
  // gate (optional): a call that passed it takes its tenant from it, and its
  // record learns the call's connection, so that the call's stop (deadline,
  // time limit) interrupts its query.
  // read_only_without_session: a caller that names no live session may
  // query but not write (set when sessions are authenticated, so that an
  // anonymous client cannot change the shared tables every tenant reads).
  TenantStateProvider(std::shared_ptr<db::Session> session, SessionStoreResolver resolver,
                      std::shared_ptr<CallGate> gate = nullptr,
                      bool read_only_without_session = false)
      : session_(std::move(session)),
        resolver_(std::move(resolver)),
        gate_(std::move(gate)),
        read_only_without_session_(read_only_without_session) {}
  std::expected<flight::QueryState, grpc::Status> state_for_request(
      const flight::RequestInfo& request) override;
  // The client gate (the engine's parser first) over a client's SQL.
  [[nodiscard]] Status check_statement(std::string_view sql) const {
    return session_->check_client_statement(sql);
  }

 private:
  std::shared_ptr<db::Session> session_;
  SessionStoreResolver resolver_;
  std::shared_ptr<CallGate> gate_;
  bool read_only_without_session_ = false;
};

// DoGet is registered raw: the layer writes each FlightData message's wire
// bytes itself.
class TenantFlightService final
    : public flight::protocol::FlightService::WithRawCallbackMethod_DoGet<
          flight::protocol::FlightService::CallbackService> {
 public:
  // gate: its exit hook must be installed on the server this service is
  // registered on.
  TenantFlightService(std::shared_ptr<TenantStateProvider> provider, std::shared_ptr<CallGate> gate,
                      flight::FlightSqlOptions options);

  grpc::ServerBidiReactor<flight::protocol::HandshakeRequest, flight::protocol::HandshakeResponse>*
  Handshake(grpc::CallbackServerContext* context) override;
  grpc::ServerWriteReactor<flight::protocol::FlightInfo>* ListFlights(
      grpc::CallbackServerContext* context, const flight::protocol::Criteria* request) override;
  grpc::ServerUnaryReactor* GetFlightInfo(grpc::CallbackServerContext* context,
                                          const flight::protocol::FlightDescriptor* request,
                                          flight::protocol::FlightInfo* response) override;
  grpc::ServerUnaryReactor* PollFlightInfo(grpc::CallbackServerContext* context,
                                           const flight::protocol::FlightDescriptor* request,
                                           flight::protocol::PollInfo* response) override;
  grpc::ServerUnaryReactor* GetSchema(grpc::CallbackServerContext* context,
                                      const flight::protocol::FlightDescriptor* request,
                                      flight::protocol::SchemaResult* response) override;
  grpc::ServerWriteReactor<flight::FlightMessage>* DoGet(grpc::CallbackServerContext* context,
                                                         const grpc::ByteBuffer* request) override;
  grpc::ServerBidiReactor<flight::protocol::FlightData, flight::protocol::PutResult>* DoPut(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<flight::protocol::FlightData, flight::protocol::FlightData>* DoExchange(
      grpc::CallbackServerContext* context) override;
  grpc::ServerWriteReactor<flight::protocol::Result>* DoAction(
      grpc::CallbackServerContext* context, const flight::protocol::Action* request) override;
  grpc::ServerWriteReactor<flight::protocol::ActionType>* ListActions(
      grpc::CallbackServerContext* context, const flight::protocol::Empty* request) override;

 private:
  // Passes the call through the gate; the gate's refusal, if any.
  std::optional<grpc::Status> refused(grpc::CallbackServerContext* context,
                                      std::string_view method) const;

  std::shared_ptr<TenantStateProvider> provider_;
  std::shared_ptr<CallGate> gate_;
  flight::FlightSqlService layer_;
};

}  // namespace tavro::server
