#pragma once

// The peer calls' records and their tavro.v1.peer wire messages, both
// ways: the coordinator encodes requests and decodes answers, the owner
// decodes requests and encodes answers. The headers a peer call carries
// besides the gRPC protocol's own are named here once.
//
// Decoding a request keeps the wire's raw enumeration values: what an
// owner does with an unknown precision or phase is its handler's choice.

#include <cstdint>
#include <string_view>

#include "db/index/placed/peer_search.h"

namespace tavro::v1::peer {
class SegmentSearchRequest;
class SegmentSearchResponse;
class ExactRescoreRequest;
class ExactRescoreResponse;
}  // namespace tavro::v1::peer

namespace tavro::wire {

// The deployment's shared peer secret ([server] peer_token).
inline constexpr std::string_view kPeerTokenHeader = "tavro-peer-token";
// The tenant whose table a call reads; absent for tables without one.
inline constexpr std::string_view kPeerTenantHeader = "tavro-peer-tenant";

inline constexpr std::string_view kSegmentSearchPath = "/tavro.v1.peer.PeerService/SegmentSearch";
inline constexpr std::string_view kExactRescorePath = "/tavro.v1.peer.PeerService/ExactRescore";

void to_wire(const index::SegmentSearchRequest& in, v1::peer::SegmentSearchRequest& out);
void to_wire(const index::ExactRescoreRequest& in, v1::peer::ExactRescoreRequest& out);
void to_wire(const index::SegmentSearchResponse& in, v1::peer::SegmentSearchResponse& out);
void to_wire(const index::ExactRescoreResponse& in, v1::peer::ExactRescoreResponse& out);

index::SegmentSearchResponse from_wire(const v1::peer::SegmentSearchResponse& in);
index::ExactRescoreResponse from_wire(const v1::peer::ExactRescoreResponse& in);

}  // namespace tavro::wire
