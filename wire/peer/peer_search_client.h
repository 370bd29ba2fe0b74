#pragma once

// The coordinator's client of the owners' PeerService: each call goes over
// the peer's pooled channel, carries the deployment's peer token and the
// caller's tenant as headers, is bounded as a whole (waiting for the
// channel, connecting, sending, receiving) by its deadline, and ends with
// the owner's answer as received or a PeerFailure whose reason follows the
// status code:
//   InvalidArgument -> caller_fault; DeadlineExceeded -> deadline;
//   NotFound, FailedPrecondition -> refused; Unavailable -> unreachable;
//   DataLoss -> torn; any other code -> transport.
// A peer address that is no endpoint fails at once as unreachable. The
// client never retries (trying another owner is the coordinator's
// choice), counts nothing and logs nothing.
//
// Destroying the client cancels the calls still in flight and waits until
// each has ended and let go of its channel, so the channels are released
// on the destroying thread. Releasing the last channel from inside a
// call's completion (a library thread) would tear down the completion
// queue that thread is still running on.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "db/index/placed/peer_search.h"
#include "wire/peer/peer_channel_pool.h"

namespace tavro::wire {

class GrpcPeerSearchClient final : public index::PeerSegmentSearch {
 public:
  // token: sent with every call; none sends no token header.
  explicit GrpcPeerSearchClient(std::optional<std::string> token = std::nullopt);
  ~GrpcPeerSearchClient() override;
  GrpcPeerSearchClient(const GrpcPeerSearchClient&) = delete;
  GrpcPeerSearchClient& operator=(const GrpcPeerSearchClient&) = delete;

  std::future<index::PeerAnswer<index::SegmentSearchResponse>> segment_search(
      const std::string& owner, const index::SegmentSearchRequest& request,
      std::chrono::milliseconds deadline) override;
  std::future<index::PeerAnswer<index::ExactRescoreResponse>> exact_rescore(
      const std::string& owner, const index::ExactRescoreRequest& request,
      std::chrono::milliseconds deadline) override;

  const PeerChannelPool& pool() const { return pool_; }
  // Calls started and not yet ended.
  std::size_t in_flight() const;

  // The calls in flight: shared with each call, which may end after the
  // client has stopped waiting for it.
  struct Calls;

 private:
  std::optional<std::string> token_;
  PeerChannelPool pool_;
  std::shared_ptr<Calls> calls_;
};

// The reason a failed call is counted under, by its status code.
index::PeerFailureReason reason_for_status(int code);
// "no response within " and the deadline in its largest whole unit
// (2s, 1.5s, 250ms).
std::string no_response_within(std::chrono::nanoseconds deadline);

}  // namespace tavro::wire
