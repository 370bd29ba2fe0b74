// The peer client's own decisions, without an owner: how a failed call's
// status is classified for the ladder, how a deadline reads in its
// message, that an address which is no endpoint fails the call at once,
// and that the channel pool keeps one channel per peer.

#include "wire/peer/peer_search_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tavro::wire {
namespace {

using index::PeerFailureReason;

TEST(PeerSearchClient, StatusCodesClassifyIntoLadderReasons) {
  const std::pair<grpc::StatusCode, PeerFailureReason> cases[] = {
      {grpc::StatusCode::INVALID_ARGUMENT, PeerFailureReason::CallerFault},
      {grpc::StatusCode::DEADLINE_EXCEEDED, PeerFailureReason::Deadline},
      {grpc::StatusCode::NOT_FOUND, PeerFailureReason::Refused},
      {grpc::StatusCode::FAILED_PRECONDITION, PeerFailureReason::Refused},
      {grpc::StatusCode::UNAVAILABLE, PeerFailureReason::Unreachable},
      {grpc::StatusCode::DATA_LOSS, PeerFailureReason::Torn},
      {grpc::StatusCode::CANCELLED, PeerFailureReason::Transport},
      {grpc::StatusCode::UNKNOWN, PeerFailureReason::Transport},
      {grpc::StatusCode::PERMISSION_DENIED, PeerFailureReason::Transport},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, PeerFailureReason::Transport},
      {grpc::StatusCode::UNIMPLEMENTED, PeerFailureReason::Transport},
      {grpc::StatusCode::INTERNAL, PeerFailureReason::Transport},
      {grpc::StatusCode::UNAUTHENTICATED, PeerFailureReason::Transport},
  };
  for (const auto& [code, reason] : cases)
    EXPECT_EQ(reason_for_status(code), reason) << static_cast<int>(code);
}

TEST(PeerSearchClient, ADeadlineReadsInItsLargestWholeUnit) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {seconds(2), "no response within 2s"},
      {milliseconds(1500), "no response within 1.5s"},
      {milliseconds(250), "no response within 250ms"},
      {microseconds(3), "no response within 3µs"},
      {nanoseconds(7), "no response within 7ns"},
  };
  for (const auto& [deadline, text] : cases) EXPECT_EQ(no_response_within(deadline), text);
}

TEST(PeerSearchClient, AnAddressThatIsNoEndpointFailsAtOnceAndIsNotKept) {
  GrpcPeerSearchClient client;
  index::SegmentSearchRequest request;
  request.segment_ids = {4, 5};
  const auto start = std::chrono::steady_clock::now();
  auto answer = client.segment_search("no such host", request, std::chrono::seconds(5)).get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason, PeerFailureReason::Unreachable);
  EXPECT_EQ(answer.error().owner, "no such host");
  EXPECT_EQ(answer.error().segment, 4u);
  EXPECT_EQ(client.pool().size(), 0u);
}

TEST(PeerSearchClient, APeerThatIsDownIsUnreachableAndItsChannelKept) {
  GrpcPeerSearchClient client;
  index::ExactRescoreRequest request;
  // Port 1 on the loopback: nothing listens there.
  auto answer = client.exact_rescore("127.0.0.1:1", request, std::chrono::seconds(5)).get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason, PeerFailureReason::Unreachable);
  EXPECT_EQ(answer.error().segment, index::kNoSegment);
  EXPECT_EQ(client.pool().size(), 1u);
}

TEST(PeerChannelPool, OneChannelPerPeer) {
  PeerChannelPool pool;
  auto a = pool.channel_for("10.0.0.5:7070");
  auto b = pool.channel_for("10.0.0.5:7070");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_FALSE(pool.channel_for("10.0.0.5 :7070"));
  EXPECT_EQ(pool.size(), 1u);
  ASSERT_TRUE(pool.channel_for("[::1]:7071"));
  EXPECT_EQ(pool.size(), 2u);
}

}  // namespace
}  // namespace tavro::wire
