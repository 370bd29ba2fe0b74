#include "wire/peer/peer_search_client.h"

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "tavro/v1/peer.pb.h"
#include "wire/peer/peer_messages.h"

namespace tavro::wire {

using index::PeerAnswer;
using index::PeerFailure;
using index::PeerFailureReason;

index::PeerFailureReason reason_for_status(int code) {
  switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::INVALID_ARGUMENT: return PeerFailureReason::CallerFault;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return PeerFailureReason::Deadline;
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::FAILED_PRECONDITION: return PeerFailureReason::Refused;
    case grpc::StatusCode::UNAVAILABLE: return PeerFailureReason::Unreachable;
    case grpc::StatusCode::DATA_LOSS: return PeerFailureReason::Torn;
    default: return PeerFailureReason::Transport;
  }
}

std::string no_response_within(std::chrono::nanoseconds deadline) {
  const auto ns = static_cast<double>(deadline.count());
  const auto text = [&](double per_unit, std::string_view unit) {
    return fmt::format("no response within {}{}", ns / per_unit, unit);
  };
  if (ns >= 1e9) return text(1e9, "s");
  if (ns >= 1e6) return text(1e6, "ms");
  if (ns >= 1e3) return text(1e3, "µs");
  return text(1, "ns");
}

namespace {

// One call in flight: what the callback needs outlives the caller.
template <typename Answer>
struct Flight {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  std::promise<PeerAnswer<Answer>> done;
  std::string owner;
  std::uint64_t segment = index::kNoSegment;
  std::chrono::milliseconds deadline{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

template <typename Message, typename Answer, typename Request>
std::future<PeerAnswer<Answer>> send(PeerChannelPool& pool, const std::optional<std::string>& token,
                                     std::string_view path, const std::string& owner,
                                     const Request& request, std::chrono::milliseconds deadline) {
  auto flight = std::make_shared<Flight<Answer>>();
  flight->owner = owner;
  flight->segment = index::first_segment(request);
  flight->deadline = deadline;
  auto future = flight->done.get_future();
  auto channel = pool.channel_for(owner);
  if (!channel) {
    flight->done.set_value(
        std::unexpected(PeerFailure{owner, "", flight->segment, PeerFailureReason::Unreachable}));
    return future;
  }
  typename Message::Request wire_request;
  to_wire(request, wire_request);
  const std::string bytes = wire_request.SerializeAsString();
  grpc::Slice slice(bytes);
  flight->request = grpc::ByteBuffer(&slice, 1);
  flight->context.set_deadline(std::chrono::system_clock::now() + deadline);
  if (token) flight->context.AddMetadata(std::string(kPeerTokenHeader), *token);
  if (request.tenant)
    flight->context.AddMetadata(std::string(kPeerTenantHeader), request.tenant->to_string());
  grpc::GenericStub stub(*channel);
  stub.UnaryCall(
      &flight->context, std::string(path), grpc::StubOptions(), &flight->request, &flight->reply,
      [flight](grpc::Status status) {
        auto failure = [&](PeerFailureReason reason, std::string message) {
          flight->done.set_value(std::unexpected(
              PeerFailure{flight->owner, std::move(message), flight->segment, reason}));
        };
        if (!status.ok()) {
          const auto elapsed = std::chrono::steady_clock::now() - flight->started;
          if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
              elapsed >= flight->deadline)
            return failure(PeerFailureReason::Deadline, no_response_within(flight->deadline));
          return failure(reason_for_status(status.error_code()), status.error_message());
        }
        std::vector<grpc::Slice> slices;
        std::string out;
        if (flight->reply.Dump(&slices).ok())
          for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
        typename Message::Response answer;
        if (!answer.ParseFromString(out))
          return failure(PeerFailureReason::Transport, "failed to decode Protobuf message");
        flight->done.set_value(from_wire(answer));
      });
  return future;
}

struct SearchMessages {
  using Request = v1::peer::SegmentSearchRequest;
  using Response = v1::peer::SegmentSearchResponse;
};
struct RescoreMessages {
  using Request = v1::peer::ExactRescoreRequest;
  using Response = v1::peer::ExactRescoreResponse;
};

}  // namespace

std::future<PeerAnswer<index::SegmentSearchResponse>> GrpcPeerSearchClient::segment_search(
    const std::string& owner, const index::SegmentSearchRequest& request,
    std::chrono::milliseconds deadline) {
  return send<SearchMessages, index::SegmentSearchResponse>(pool_, token_, kSegmentSearchPath,
                                                            owner, request, deadline);
}

std::future<PeerAnswer<index::ExactRescoreResponse>> GrpcPeerSearchClient::exact_rescore(
    const std::string& owner, const index::ExactRescoreRequest& request,
    std::chrono::milliseconds deadline) {
  return send<RescoreMessages, index::ExactRescoreResponse>(pool_, token_, kExactRescorePath, owner,
                                                            request, deadline);
}

}  // namespace tavro::wire
