#pragma once

// The peer listener: a second gRPC server, on [server] peer_bind, through
// which instances that share a catalog ask each other for segment searches
// (tavro.v1.peer.PeerService). No client session, tenant resolver or call
// budget applies here; every call is counted (tavro_grpc_requests_total and
// tavro_peer_requests_total by rpc) and then, when the deployment has a peer
// token, must carry it in the tavro-peer-token header (compared in constant
// time) or is refused with UNAUTHENTICATED before its message is read.
// The tenant whose table a call reads travels in tavro-peer-tenant.
// Requests are bounded by [server.limits] max_message_bytes and checked
// before they are parsed; a path that names no method is UNIMPLEMENTED.
//
// It is stopped last, after the main listener and the side channel: calls
// in progress finish, no new ones are taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/server_error.h"

namespace grpc {
class Server;
}

namespace tavro::server {

class PeerService;
class ServerMetrics;

struct PeerListenerOptions {
  std::string bind;
  std::uint64_t max_message_bytes = 64 << 20;
  // None: calls are not asked for a token.
  std::optional<std::string> token;
};

class PeerListener {
 public:
  [[nodiscard]] static ServerResult<std::unique_ptr<PeerListener>> bind(
      PeerListenerOptions options, std::shared_ptr<const PeerService> service,
      std::shared_ptr<ServerMetrics> metrics);
  ~PeerListener();

  // The bound address, with the port the system chose for port 0.
  const std::string& local_address() const { return address_; }
  // Stops accepting and waits for the calls in progress.
  void stop();

 private:
  class Router;
  PeerListener() = default;
  std::unique_ptr<Router> router_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
};

// True when the two tokens are equal; the time taken does not depend on
// where they differ.
bool peer_token_matches(std::string_view expected, std::string_view given);

}  // namespace tavro::server
