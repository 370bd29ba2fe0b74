#include "server/peer_setup.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "db/index/placed/segment_owner.h"
#include "db/store/result_store.h"
#include "server/peer_service.h"
#include "server/server_metrics.h"
#include "server/socket_address.h"
#include "wire/peer/peer_search_client.h"

namespace tavro::server {

namespace {

bool is_loopback(const SocketAddress& address) {
  unsigned char ip[16] = {};
  if (!address.v6) return inet_pton(AF_INET, address.host.c_str(), ip) == 1 && ip[0] == 127;
  if (inet_pton(AF_INET6, address.host.c_str(), ip) != 1) return false;
  for (int i = 0; i < 15; ++i)
    if (ip[i]) return false;
  return ip[15] == 1;
}

}  // namespace

std::string advertised_peer_address(const std::string& bound) {
  auto address = parse_socket_address(bound);
  if (!address) return bound;
  unsigned char ip[16] = {};
  const bool parsed = inet_pton(address->v6 ? AF_INET6 : AF_INET, address->host.c_str(), ip) == 1;
  bool unspecified = parsed;
  for (int i = 0; i < (address->v6 ? 16 : 4) && unspecified; ++i) unspecified = ip[i] == 0;
  if (!unspecified) return bound;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return bound;
  return fmt::format("{}:{}", host, address->port);
}

std::optional<std::string> configured_peer_token(const config::ServerConfig& server) {
  if (!server.peer_token || server.peer_token->empty()) return std::nullopt;
  return server.peer_token->expose();
}

ServerResult<void> check_peer_exposure(const std::optional<std::string>& peer_bind,
                                       const std::optional<std::string>& token) {
  if (!peer_bind || token) return {};
  auto address = parse_socket_address(*peer_bind);
  if (address && is_loopback(*address)) return {};
  return std::unexpected(ServerError::Config{
      TavroError::config(
          fmt::format(
              "server.peer_bind '{}' is not a loopback address: set server.peer_token (env: "
              "TAVRO_SERVER__PEER_TOKEN) so that peers must authenticate",
              *peer_bind))
          .display()});
}

std::shared_ptr<index::PeerSegmentSearch> peer_search_client(std::optional<std::string> token) {
  return std::make_shared<wire::GrpcPeerSearchClient>(std::move(token));
}

ServerResult<void> register_placement_metrics(const index::SearchPlacement& placement,
                                              ServerMetrics& metrics) {
  if (auto r = metrics.register_peer_search_failures(placement.peers.failures); !r)
    return std::unexpected(r.error());
  if (auto ring_empty = placement.placement->ring_empty_counter())
    if (auto r = metrics.register_placement_ring_empty(std::move(ring_empty)); !r)
      return std::unexpected(r.error());
  return {};
}

ServerResult<std::unique_ptr<PeerListener>> bind_peer_listener(
    const config::TavroConfig& config, std::shared_ptr<const store::ResultStore> store,
    std::optional<std::string> token, std::shared_ptr<ServerMetrics> metrics) {
  if (!config.server.peer_bind) return std::unique_ptr<PeerListener>();
  PeerRequestBounds bounds;
  bounds.max_query_width = config.jobs.max_dimensions;
  bounds.max_rows = config.embedding.ann.max_admitted_rows;
  auto service = std::make_shared<const PeerService>(
      std::make_shared<index::OwnedSegments>(std::move(store)), bounds);
  PeerListenerOptions options;
  options.bind = *config.server.peer_bind;
  options.max_message_bytes = config.server.limits.max_message_bytes;
  options.token = std::move(token);
  return PeerListener::bind(std::move(options), std::move(service), std::move(metrics));
}

}  // namespace tavro::server
