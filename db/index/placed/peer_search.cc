#include "db/index/placed/peer_search.h"

namespace tavro::index {

std::string_view as_str(PeerFailureReason reason) {
  switch (reason) {
    case PeerFailureReason::Deadline: return "deadline";
    case PeerFailureReason::Unreachable: return "unreachable";
    case PeerFailureReason::Refused: return "refused";
    case PeerFailureReason::Torn: return "torn";
    case PeerFailureReason::Transport: return "transport";
    case PeerFailureReason::Malformed: return "malformed";
    case PeerFailureReason::CallerFault: return "caller_fault";
  }
  return "transport";
}

std::uint32_t wire_precision(config::StoragePrecision precision) {
  switch (precision) {
    case config::StoragePrecision::F32: return 1;
    case config::StoragePrecision::F16: return 2;
    case config::StoragePrecision::Int8: return 3;
    case config::StoragePrecision::Binary: return 4;
  }
  return 0;
}

std::uint64_t first_segment(const SegmentSearchRequest& request) {
  return request.segment_ids.empty() ? kNoSegment
                                     : static_cast<std::uint64_t>(request.segment_ids.front());
}

std::uint64_t first_segment(const ExactRescoreRequest& request) {
  return request.row_ids_by_segment.empty()
             ? kNoSegment
             : static_cast<std::uint64_t>(request.row_ids_by_segment.front().segment_id);
}

namespace {

template <typename T>
std::future<PeerAnswer<T>> unreachable(const std::string& owner, std::uint64_t segment) {
  std::promise<PeerAnswer<T>> p;
  p.set_value(std::unexpected(PeerFailure{owner, "", segment, PeerFailureReason::Unreachable}));
  return p.get_future();
}

}  // namespace

std::future<PeerAnswer<SegmentSearchResponse>> NoPeerTransport::segment_search(
    const std::string& owner, const SegmentSearchRequest& request, std::chrono::milliseconds) {
  return unreachable<SegmentSearchResponse>(owner, first_segment(request));
}

std::future<PeerAnswer<ExactRescoreResponse>> NoPeerTransport::exact_rescore(
    const std::string& owner, const ExactRescoreRequest& request, std::chrono::milliseconds) {
  return unreachable<ExactRescoreResponse>(owner, first_segment(request));
}

std::optional<std::uint64_t> PeerSearchFailures::value(std::string_view label) const {
  for (std::size_t i = 0; i < kLabels.size(); ++i)
    if (kLabels[i] == label) return counters_[i].load(std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace tavro::index
