#pragma once

// The Arrow Flight SQL server layer: arrow.flight.protocol.FlightService over
// the query engine, speaking the Flight SQL commands (statements, prepared
// statements with batches of parameter rows, catalog metadata, DoPut
// updates, bulk ingest through the connection's road, the actions, among
// them the cancel actions that stop a running statement). Every call first asks the StateProvider
// for the query state of the request, so the server in front can scope each query to its caller; a
// status from the provider answers the call unchanged.
//
// The service is a gRPC callback service: register it on a
// grpc::ServerBuilder, or forward a front service's calls to its methods.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "Flight.grpc.pb.h"
#include "base/version.h"
#include "platform/engine/engine.h"
#include "platform/flight/commands.h"
#include "platform/flight/data_stream.h"

namespace tavro::flight {

namespace protocol = ::arrow::flight::protocol;

// A call as the state provider sees it: its metadata and its gRPC context
// (peer, authentication, deadline); never its message.
struct RequestInfo {
  std::multimap<std::string, std::string> metadata;
  const grpc::CallbackServerContext* context = nullptr;

  // The first value of a metadata key (keys are lower case), or nullptr.
  const std::string* header(std::string_view key) const;
};

// What a call runs its SQL in.
struct QueryState {
  // A connection of the call's own: the layer runs at most one statement on
  // it at a time and interrupts it when the client goes away. The client's
  // SQL texts (statements, prepared statements, updates) reach the engine
  // only through the connection's statement gate: a provider serving
  // clients hands out gated connections (engine::Connection::
  // set_statement_gate; the session's connect_client). The catalog
  // listings run texts of the layer's own and are not gated.
  std::shared_ptr<engine::Connection> connection;
  // Who may use the prepared statements created under this state: a handle
  // made for one scope is unknown to every other.
  std::string scope;
};

class StateProvider {
 public:
  virtual ~StateProvider() = default;
  [[nodiscard]] virtual std::expected<QueryState, grpc::Status> state_for_request(
      const RequestInfo& request) = 0;
};

struct FlightSqlOptions {
  // Threads that run statements and encode results.
  std::size_t worker_threads = 8;
  // The name and version reported through SqlInfo.
  std::string server_name = "tavro-server";
  std::string server_version = kVersion;
  // Prepared statements not used for this long are closed.
  std::int64_t prepared_statement_idle_seconds = 3600;
  // The most endpoints a large query result is split into. Such a result
  // starts when its FlightInfo is asked for: the engine's threads build its
  // batches side by side into one bounded queue per endpoint, and each
  // endpoint is its own DoGet stream of what reaches its queue, for clients
  // that read them side by side. 1: every result streams from a single
  // endpoint, computed when its ticket is redeemed. Results that order
  // their rows always stream from one endpoint.
  std::size_t max_endpoints = 1;
  // Only results the planner expects to have at least this many rows are
  // split; others stream from their ticket.
  std::uint64_t split_min_rows = 1 << 20;
  // How long the endpoints of a split result stay redeemable; each can be
  // redeemed once. One not redeemed by then is let go, and once none is
  // left to read the query stops.
  std::int64_t held_result_milliseconds = 60000;
  // The bytes of a bulk ingest's rows that may wait for the engine; past
  // that the layer reads no more of the client's messages until the engine
  // has taken some (a batch may go over it by its own size).
  std::size_t ingest_queue_bytes = 64u << 20;
};

// DoGet is registered raw: its answers are written in wire form, their
// Arrow buffers sent in place (flight_message.h); its request is a Ticket.
class FlightSqlService final : public protocol::FlightService::WithRawCallbackMethod_DoGet<
                                   protocol::FlightService::CallbackService> {
 public:
  FlightSqlService(std::shared_ptr<StateProvider> provider, FlightSqlOptions options = {});
  ~FlightSqlService() override;

  grpc::ServerBidiReactor<protocol::HandshakeRequest, protocol::HandshakeResponse>* Handshake(
      grpc::CallbackServerContext* context) override;
  grpc::ServerWriteReactor<protocol::FlightInfo>* ListFlights(
      grpc::CallbackServerContext* context, const protocol::Criteria* request) override;
  grpc::ServerUnaryReactor* GetFlightInfo(grpc::CallbackServerContext* context,
                                          const protocol::FlightDescriptor* request,
                                          protocol::FlightInfo* response) override;
  grpc::ServerUnaryReactor* PollFlightInfo(grpc::CallbackServerContext* context,
                                           const protocol::FlightDescriptor* request,
                                           protocol::PollInfo* response) override;
  grpc::ServerUnaryReactor* GetSchema(grpc::CallbackServerContext* context,
                                      const protocol::FlightDescriptor* request,
                                      protocol::SchemaResult* response) override;
  grpc::ServerWriteReactor<FlightMessage>* DoGet(grpc::CallbackServerContext* context,
                                                 const grpc::ByteBuffer* request) override;
  grpc::ServerBidiReactor<protocol::FlightData, protocol::PutResult>* DoPut(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<protocol::FlightData, protocol::FlightData>* DoExchange(
      grpc::CallbackServerContext* context) override;
  grpc::ServerWriteReactor<protocol::Result>* DoAction(grpc::CallbackServerContext* context,
                                                       const protocol::Action* request) override;
  grpc::ServerWriteReactor<protocol::ActionType>* ListActions(
      grpc::CallbackServerContext* context, const protocol::Empty* request) override;

  // The pool the layer runs its work on; a front that answers some calls
  // itself (with stream_flight_data) can use it too.
  WorkerPool& pool();
  // Partitions of split results not yet redeemed.
  std::size_t held_partitions() const;
  // Queries of split results still running.
  std::size_t streaming_queries() const;
  // The most bytes of rows any bulk ingest has held waiting for the engine.
  std::size_t ingest_peak_bytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The request info of a call.
RequestInfo request_info(const grpc::CallbackServerContext& context);

}  // namespace tavro::flight
