#pragma once

// How a coordinator asks the owner of a remote segment: the two peer calls
// (a candidate search over some segments, an exact rescoring of chosen
// rows), the record of a call that failed and why, and the counters of
// every placed-search outcome. A call either completes with the owner's
// answer or with a PeerFailure; it never throws and never blocks the
// caller past the deadline it was given.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tenant_id.h"
#include "db/config/config.h"
#include "db/index/top_k.h"

namespace tavro::index {

// Why one owner call failed; the text is the metric label.
enum class PeerFailureReason : std::uint8_t {
  Deadline,
  Unreachable,
  Refused,
  Torn,
  Transport,
  Malformed,
  CallerFault,
};
std::string_view as_str(PeerFailureReason reason);

inline constexpr std::uint64_t kNoSegment = std::numeric_limits<std::uint64_t>::max();

struct PeerFailure {
  std::string owner;
  std::string detail;
  // The first segment id of the request as sent; kNoSegment when it named
  // none.
  std::uint64_t segment = kNoSegment;
  PeerFailureReason reason = PeerFailureReason::Unreachable;
};

struct SegmentHit {
  std::string row_id;
  float distance = 0.0f;
};

// The caller's tenant travels with every call: an owner answers only for
// segments of a table that tenant sees.
struct SegmentSearchRequest {
  std::optional<TenantId> tenant;
  std::string table_name;
  std::optional<std::int64_t> version;
  std::vector<std::int64_t> segment_ids;
  std::vector<float> query;
  // Rows asked of every segment.
  std::uint64_t width = 0;
  config::StoragePrecision storage_precision = config::StoragePrecision::F32;
  // 2: return final (exact) distances; 1: the stored precision's.
  std::uint32_t phase = 1;
  // The search's admitted rows that the asked segments hold (all of them
  // when the coordinator does not know a segment's rows); absent when
  // every row is admitted.
  std::optional<std::vector<std::string>> admitted;
};

struct SegmentUnit {
  std::int64_t segment_id = 0;
  std::vector<SegmentHit> hits;
};

struct SegmentSearchResponse {
  std::vector<SegmentUnit> units;
};

struct SegmentRowIds {
  std::int64_t segment_id = 0;
  std::vector<std::string> row_ids;
};

struct ExactRescoreRequest {
  std::optional<TenantId> tenant;
  std::string table_name;
  std::optional<std::int64_t> version;
  std::vector<float> query;
  config::StoragePrecision storage_precision = config::StoragePrecision::F32;
  std::vector<SegmentRowIds> row_ids_by_segment;
};

struct ExactRescoreResponse {
  std::vector<SegmentHit> hits;
};

template <typename T>
using PeerAnswer = std::expected<T, PeerFailure>;

// Wire values of the storage precision: f32 = 1, f16 = 2, int8 = 3,
// binary = 4.
std::uint32_t wire_precision(config::StoragePrecision precision);

// The first segment a request names, as its failures report it.
std::uint64_t first_segment(const SegmentSearchRequest& request);
std::uint64_t first_segment(const ExactRescoreRequest& request);

// One owner asked through the peer listener (or, in one process, another
// instance's segment indexes). Shared by every search of the store.
class PeerSegmentSearch {
 public:
  virtual ~PeerSegmentSearch() = default;
  virtual std::future<PeerAnswer<SegmentSearchResponse>> segment_search(
      const std::string& owner, const SegmentSearchRequest& request,
      std::chrono::milliseconds deadline) = 0;
  virtual std::future<PeerAnswer<ExactRescoreResponse>> exact_rescore(
      const std::string& owner, const ExactRescoreRequest& request,
      std::chrono::milliseconds deadline) = 0;
};

// The transport before any is installed: every owner is unreachable.
class NoPeerTransport final : public PeerSegmentSearch {
 public:
  std::future<PeerAnswer<SegmentSearchResponse>> segment_search(
      const std::string& owner, const SegmentSearchRequest& request,
      std::chrono::milliseconds deadline) override;
  std::future<PeerAnswer<ExactRescoreResponse>> exact_rescore(
      const std::string& owner, const ExactRescoreRequest& request,
      std::chrono::milliseconds deadline) override;
};

// Placed-search outcomes on this instance as a coordinator, by label:
// the seven failure reasons, then retry_ok (a group answered by its second
// owner), local_load (a remote segment loaded here after its owners
// failed) and unavailable (a segment nobody could serve). Only grows.
class PeerSearchFailures {
 public:
  static constexpr std::array<std::string_view, 10> kLabels = {
      "deadline",  "unreachable",  "refused",  "torn",       "transport",
      "malformed", "caller_fault", "retry_ok", "local_load", "unavailable"};
  static constexpr std::size_t kRetryOk = 7;
  static constexpr std::size_t kLocalLoad = 8;
  static constexpr std::size_t kUnavailable = 9;

  void count(PeerFailureReason reason) { add(static_cast<std::size_t>(reason)); }
  void add(std::size_t slot) { counters_.at(slot).fetch_add(1, std::memory_order_relaxed); }
  // The counter of a label; none for a label that is not one of the ten.
  std::optional<std::uint64_t> value(std::string_view label) const;

 private:
  std::array<std::atomic<std::uint64_t>, 10> counters_{};
};

// The help text of tavro_peer_search_failures_total.
inline constexpr std::string_view kPeerSearchFailuresHelp =
    "Total number of placed-search failure-ladder outcomes on this replica as a coordinator, "
    "labelled by reason (deadline, unreachable, refused, torn, transport, malformed, caller_fault, "
    "retry_ok, local_load, unavailable).";

}  // namespace tavro::index
