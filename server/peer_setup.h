#pragma once

// What start-up sets up for placed search across instances, kept out of
// the start-up sequence itself: the coordinator's side (placement over the
// live ring, the network client of the owners, the ladder's counters on
// /metrics), the owner's side (the peer listener over this instance's
// segments), and what the instance row tells the others (where to reach
// this instance, which result root it shares).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/catalog/catalog.h"
#include "db/config/config.h"
#include "db/index/placed/placed_index.h"
#include "server/peer_listener.h"
#include "server/server_error.h"

namespace tavro::store {
class ResultStore;
}

namespace tavro::server {

class ServerMetrics;

// The deployment's peer token, `[server] peer_token`; none when unset or
// empty. Every peer call carries it and every peer listener asks for it.
std::optional<std::string> configured_peer_token(const config::ServerConfig& server);

// A peer listener off the loopback serves any table by name to whoever
// connects: it is refused without a token.
[[nodiscard]] ServerResult<void> check_peer_exposure(const std::optional<std::string>& peer_bind,
                                                     const std::optional<std::string>& token);

// The coordinator's side of placed search: segment searches sent to their
// owners over the peer listener, each call carrying the token.
std::shared_ptr<index::PeerSegmentSearch> peer_search_client(std::optional<std::string> token);

// The placed-search failure counters and the empty-ring counter on /metrics.
[[nodiscard]] ServerResult<void> register_placement_metrics(const index::SearchPlacement& placement,
                                                            ServerMetrics& metrics);

// The address other instances reach this one's peer listener at, from the
// address it is bound to: the host name of this machine in place of an
// unspecified host (0.0.0.0, [::]), which no other host can connect to.
std::string advertised_peer_address(const std::string& bound);

// None when [server] peer_bind is unset.
[[nodiscard]] ServerResult<std::unique_ptr<PeerListener>> bind_peer_listener(
    const config::TavroConfig& config, std::shared_ptr<const store::ResultStore> store,
    std::optional<std::string> token, std::shared_ptr<ServerMetrics> metrics);

}  // namespace tavro::server
