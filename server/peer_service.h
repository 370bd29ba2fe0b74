#pragma once

// The owner's side of the peer calls as the peer listener serves them: a
// request is checked in a fixed order, each refusal a status whose code
// tells the coordinator whose fault it is (InvalidArgument: the request;
// FailedPrecondition: the two instances disagree about the table;
// DataLoss: damage on this owner), and only then handed to this instance's
// owned segments, which answer only for segments of the named table at
// the named version, as the caller's tenant sees it.
//
// SegmentSearch: precision, phase, finite query, the size bounds (query
// width, admitted rows), the named segments (none, or one named twice, is
// the request's fault), then the segments one at a time. ExactRescore: the
// same without phase and admitted rows, with the count of rows to rescore
// bounded instead. A peer call never changes catalog or storage state.

#include <cstdint>
#include <memory>
#include <optional>

#include <grpcpp/support/status.h>

#include "base/tenant_id.h"

namespace tavro::index {
class OwnedSegments;
}
namespace tavro::v1::peer {
class SegmentSearchRequest;
class SegmentSearchResponse;
class ExactRescoreRequest;
class ExactRescoreResponse;
}  // namespace tavro::v1::peer

namespace tavro::server {

struct PeerRequestBounds {
  // The widest query vector accepted ([jobs] max_dimensions).
  std::uint64_t max_query_width = 65536;
  // The most admitted rows, and rows to rescore, one request may carry
  // ([embedding.ann] max_admitted_rows).
  std::uint64_t max_rows = 1000000;
};

class PeerService {
 public:
  PeerService(std::shared_ptr<index::OwnedSegments> owned, PeerRequestBounds bounds)
      : owned_(std::move(owned)), bounds_(bounds) {}

  grpc::Status segment_search(const v1::peer::SegmentSearchRequest& request,
                              const std::optional<TenantId>& tenant,
                              v1::peer::SegmentSearchResponse& reply) const;
  grpc::Status exact_rescore(const v1::peer::ExactRescoreRequest& request,
                             const std::optional<TenantId>& tenant,
                             v1::peer::ExactRescoreResponse& reply) const;

 private:
  std::shared_ptr<index::OwnedSegments> owned_;
  PeerRequestBounds bounds_;
};

}  // namespace tavro::server
