#include "wire/peer/peer_search_client.h"

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "tavro/v1/peer.pb.h"
#include "wire/peer/peer_messages.h"

namespace tavro::wire {

struct GrpcPeerSearchClient::Calls {
  std::mutex mu;
  std::condition_variable ended;
  // Contexts of the calls whose completion has not run yet: the ones a
  // cancel can still reach.
  std::unordered_set<grpc::ClientContext*> open;
  // Calls whose context (and its channel reference) still exists.
  std::size_t live = 0;
};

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

using Calls = GrpcPeerSearchClient::Calls;

// A call's place among the client's calls in flight. Declared first in
// Flight, so it is destroyed last: the call counts as ended only once its
// context, and the channel reference the context holds, are gone.
class Registration {
 public:
  explicit Registration(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {
    std::lock_guard lock(calls_->mu);
    ++calls_->live;
  }
  ~Registration() {
    std::lock_guard lock(calls_->mu);
    if (--calls_->live == 0) calls_->ended.notify_all();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  void open(grpc::ClientContext* context) {
    std::lock_guard lock(calls_->mu);
    calls_->open.insert(context);
  }
  // The completion has run: the context is no longer cancelled from
  // outside.
  void close(grpc::ClientContext* context) {
    std::lock_guard lock(calls_->mu);
    calls_->open.erase(context);
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// One call in flight: what the callback needs outlives the caller.
template <typename Answer>
struct Flight {
  explicit Flight(std::shared_ptr<Calls> calls) : registration(std::move(calls)) {}
  Registration registration;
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
std::future<PeerAnswer<Answer>> send(PeerChannelPool& pool, const std::shared_ptr<Calls>& calls,
                                     const std::optional<std::string>& token, std::string_view path,
                                     const std::string& owner, const Request& request,
                                     std::chrono::milliseconds deadline) {
  auto flight = std::make_shared<Flight<Answer>>(calls);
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
  flight->registration.open(&flight->context);
  grpc::GenericStub stub(*channel);
  stub.UnaryCall(
      &flight->context, std::string(path), grpc::StubOptions(), &flight->request, &flight->reply,
      [flight](grpc::Status status) {
        flight->registration.close(&flight->context);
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

GrpcPeerSearchClient::GrpcPeerSearchClient(std::optional<std::string> token)
    : token_(std::move(token)), calls_(std::make_shared<Calls>()) {}

GrpcPeerSearchClient::~GrpcPeerSearchClient() {
  std::unique_lock lock(calls_->mu);
  for (auto* context : calls_->open) context->TryCancel();
  calls_->ended.wait(lock, [&] { return calls_->live == 0; });
}

std::size_t GrpcPeerSearchClient::in_flight() const {
  std::lock_guard lock(calls_->mu);
  return calls_->live;
}

std::future<PeerAnswer<index::SegmentSearchResponse>> GrpcPeerSearchClient::segment_search(
    const std::string& owner, const index::SegmentSearchRequest& request,
    std::chrono::milliseconds deadline) {
  return send<SearchMessages, index::SegmentSearchResponse>(
      pool_, calls_, token_, kSegmentSearchPath, owner, request, deadline);
}

std::future<PeerAnswer<index::ExactRescoreResponse>> GrpcPeerSearchClient::exact_rescore(
    const std::string& owner, const index::ExactRescoreRequest& request,
    std::chrono::milliseconds deadline) {
  return send<RescoreMessages, index::ExactRescoreResponse>(
      pool_, calls_, token_, kExactRescorePath, owner, request, deadline);
}

}  // namespace tavro::wire
