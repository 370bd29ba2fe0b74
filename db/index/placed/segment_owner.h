#pragma once

// The owner's side of the peer calls, and the transport that reaches
// owners living in this same process (another instance's segment indexes).
//
// An owner answers only for segments of a table the caller's tenant sees,
// at the version the caller names: the table is looked up under the
// caller's tenant, and every requested segment must be one of that
// version's. A request this owner cannot serve is refused; one that no
// owner could serve (a query of another width, another precision, an
// unknown phase) is the caller's fault.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "db/index/placed/peer_search.h"

namespace tavro::store {
class ResultStore;
}

namespace tavro::index {

struct AnnSidecar;

// The segment indexes an owner keeps loaded, by index path.
class OwnedSegments {
 public:
  explicit OwnedSegments(std::shared_ptr<const store::ResultStore> store)
      : store_(std::move(store)) {}

  // Failures carry an empty owner; the transport fills it in.
  PeerAnswer<SegmentSearchResponse> segment_search(const SegmentSearchRequest& request);
  PeerAnswer<ExactRescoreResponse> exact_rescore(const ExactRescoreRequest& request);

  const std::shared_ptr<const store::ResultStore>& store() const { return store_; }

 private:
  std::shared_ptr<const store::ResultStore> store_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const AnnSidecar>> loaded_;

 public:
  // The segment at this index path, loaded once.
  [[nodiscard]] Result<std::shared_ptr<const AnnSidecar>> segment(
      const std::string& index_path, config::StoragePrecision precision);
};

// Owners in this process by address; an address nobody registered is
// unreachable. Each call runs on a thread of its own, so a slow owner
// costs the caller no more than the deadline.
class InProcessPeers final : public PeerSegmentSearch {
 public:
  void add_owner(const std::string& address, std::shared_ptr<OwnedSegments> owner);
  void remove_owner(const std::string& address);

  std::future<PeerAnswer<SegmentSearchResponse>> segment_search(
      const std::string& owner, const SegmentSearchRequest& request,
      std::chrono::milliseconds deadline) override;
  std::future<PeerAnswer<ExactRescoreResponse>> exact_rescore(
      const std::string& owner, const ExactRescoreRequest& request,
      std::chrono::milliseconds deadline) override;

 private:
  std::shared_ptr<OwnedSegments> find(const std::string& address) const;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<OwnedSegments>> owners_;
};

}  // namespace tavro::index
