// The peer client's own decisions, without an owner: how a failed call's
// status is classified for the ladder, how a deadline reads in its
// message, that an address which is no endpoint fails the call at once,
// that the channel pool keeps one channel per peer, and that the client
// takes its calls in flight down with it.

#include "wire/peer/peer_search_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

// A peer that takes connections and never answers: every call to it
// stays in flight until its deadline.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening socket";
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// Calls still in flight when the client goes away end with it, rather than
// living on with the client's channels until their deadline.
TEST(PeerSearchClient, DestroyingTheClientEndsItsCallsInFlight) {
  SilentPeer peer;
  index::SegmentSearchRequest search;
  search.segment_ids = {7};
  const index::ExactRescoreRequest rescore;
  for (int round = 0; round < 4; ++round) {
    auto client = std::make_unique<GrpcPeerSearchClient>(std::string("token"));
    std::vector<std::future<index::PeerAnswer<index::SegmentSearchResponse>>> searches;
    std::vector<std::future<index::PeerAnswer<index::ExactRescoreResponse>>> rescores;
    for (int i = 0; i < 4; ++i) {
      searches.push_back(client->segment_search(peer.address(), search, std::chrono::seconds(60)));
      rescores.push_back(client->exact_rescore(peer.address(), rescore, std::chrono::seconds(60)));
    }
    EXPECT_EQ(client->in_flight(), 8u);
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const auto ended = [](auto& future) {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    for (auto& f : searches) {
      ASSERT_TRUE(ended(f)) << "round " << round;
      auto answer = f.get();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().reason, PeerFailureReason::Transport);
      EXPECT_EQ(answer.error().segment, 7u);
    }
    for (auto& f : rescores) {
      ASSERT_TRUE(ended(f)) << "round " << round;
      EXPECT_FALSE(f.get());
    }
  }
}

// The client is the process's only library user here, so dropping it
// releases the library's shared completion machinery; each time that has
// to happen on this thread, after the call's completion has finished with
// it.
TEST(PeerSearchClient, AClientDroppedAsSoonAsItIsAnsweredLeavesNoCallBehind) {
  const index::ExactRescoreRequest request;
  for (int i = 0; i < 150; ++i) {
    GrpcPeerSearchClient client;
    auto answer = client.exact_rescore("127.0.0.1:1", request, std::chrono::seconds(5)).get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().reason, PeerFailureReason::Unreachable);
  }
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
