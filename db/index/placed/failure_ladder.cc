// The failure ladder between a placed search and the owners it asks:
// primary owner, second owner, then the segment loaded here. Every failed
// call, answer from a second owner, local load and unavailable segment is
// counted and logged as a warning.

#include <fmt/format.h>

#include <limits>

#include "db/index/placed/detached_call.h"
#include "db/index/placed/placed_index.h"
#include "db/storage/storage_error.h"
#include "db/store/result_store.h"
#include "platform/telemetry/log.h"

namespace tavro::index {
namespace {

constexpr std::string_view kTarget = "tavro_db::index::placed";

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}

template <typename Response>
PeerAnswer<Response> wait_answer(std::future<PeerAnswer<Response>> call, const std::string& owner,
                                 std::uint64_t segment) {
  if (!call.valid() || call.wait_for(kPeerCallDeadline) != std::future_status::ready)
    return std::unexpected(
        PeerFailure{owner, fmt::format("no response within {}", duration_text(kPeerCallDeadline)),
                    segment, PeerFailureReason::Deadline});
  return call.get();
}

std::expected<std::vector<SegmentUnit>, PeerFailure> call_owner(const PlacedIndex& index,
                                                                const OwnerGroup& group,
                                                                const std::string& owner,
                                                                const SegmentSearchRequest& r) {
  auto answer = wait_answer(index.context().transport->segment_search(owner, r, kPeerCallDeadline),
                            owner, first_segment(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return reconcile_segment_search(owner, r, group.segments, index.mask(), std::move(*answer));
}

std::expected<std::vector<SegmentHit>, PeerFailure> call_owner(const PlacedIndex& index,
                                                               const OwnerGroup&,
                                                               const std::string& owner,
                                                               const ExactRescoreRequest& r) {
  auto answer = wait_answer(index.context().transport->exact_rescore(owner, r, kPeerCallDeadline),
                            owner, first_segment(r));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return reconcile_exact_rescore(owner, r, std::move(*answer));
}

template <typename Outcome, typename Request>
Outcome ladder(const PlacedIndex& index, const OwnerGroup& group, const Request& request) {
  Outcome out;
  out.kind = LadderOutcome::Kind::Exhausted;
  out.last_reason = PeerFailureReason::Unreachable;
  PeerSearchFailures& counters = *index.context().failures;
  const std::size_t rungs = std::min<std::size_t>(group.owners.size(), 2);
  for (std::size_t rung = 0; rung < rungs; ++rung) {
    const std::string& owner = group.owners[rung];
    auto answer = call_owner(index, group, owner, request);
    if (answer) {
      if (rung == 1) counters.add(PeerSearchFailures::kRetryOk);
      out.kind = LadderOutcome::Kind::Answered;
      if constexpr (std::is_same_v<Outcome, SegmentLadderOutcome>)
        out.units = std::move(*answer);
      else
        out.hits = std::move(*answer);
      return out;
    }
    const PeerFailure& f = answer.error();
    counters.count(f.reason);
    if (f.reason == PeerFailureReason::CallerFault) {
      log::warn(kTarget, "owner refused the request as invalid — a caller fault, not a rung",
                {{"table", index.table()}, {"segment", f.segment}, {"owner", f.owner}});
      out.kind = LadderOutcome::Kind::CallerFault;
      out.fault = f;
      return out;
    }
    log::warn(kTarget, "peer segment search failed",
              {{"table", index.table()},
               {"segment", f.segment},
               {"owner", f.owner},
               {"reason", as_str(f.reason)},
               {"rung", rung + 1},
               {"detail", f.detail}});
    out.last_reason = f.reason;
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

std::uint64_t bytes_per_vector(config::StoragePrecision p, std::uint64_t d) {
  switch (p) {
    case config::StoragePrecision::F32: return saturating_mul(4, d);
    case config::StoragePrecision::F16: return saturating_mul(2, d);
    case config::StoragePrecision::Int8: return d;
    case config::StoragePrecision::Binary: return d / 8 + (d % 8 != 0);
  }
  return d;
}

}  // namespace

SegmentLadderOutcome ask_owners(const PlacedIndex& index, const OwnerGroup& group,
                                const SegmentSearchRequest& request) {
  return ladder<SegmentLadderOutcome>(index, group, request);
}

RescoreLadderOutcome ask_owners(const PlacedIndex& index, const OwnerGroup& group,
                                const ExactRescoreRequest& request) {
  return ladder<RescoreLadderOutcome>(index, group, request);
}

TavroError placed_segment_unavailable(const PlacedIndex& index, const RemoteSegment& segment,
                                      const std::string& label, const std::string& reason) {
  index.context().failures->add(PeerSearchFailures::kUnavailable);
  log::warn(kTarget, "placed segment unavailable",
            {{"table", index.table()},
             {"segment", segment.segment_id},
             {"owner", segment.owners.empty() ? std::string() : segment.owners.front()},
             {"reason", reason}});
  return TavroError::Unavailable{label, reason};
}

Result<std::shared_ptr<const AnnSidecar>> load_placed_segment_locally(const PlacedIndex& index,
                                                                      const RemoteSegment& segment,
                                                                      std::uint64_t& loaded,
                                                                      PeerFailureReason reason) {
  const std::string label = fmt::format("segment {}/{}", index.table(), segment.segment_id);
  const std::string_view r = as_str(reason);
  if (!index.recorded_width())
    return fail(placed_segment_unavailable(
        index, segment, label,
        fmt::format("{}; local load skipped: the table records no dimensions", r)));
  const std::uint64_t rows =
      segment.row_count > 0 ? static_cast<std::uint64_t>(segment.row_count) : 0;
  const std::uint64_t estimate = saturating_mul(
      rows, saturating_add(bytes_per_vector(index.precision(), *index.recorded_width()), 96));
  const auto& budget = index.context().local_load_bytes;
  if (budget && *budget < saturating_add(estimate, loaded))
    return fail(placed_segment_unavailable(
        index, segment, label,
        fmt::format("{}; local load of ~{} bytes refused by peer_local_load_bytes = {} ({} already "
                    "loaded by this query)",
                    r, estimate, *budget, loaded)));
  const std::shared_ptr<const store::ResultStore> store = index.context().store;
  if (!store)
    return fail(placed_segment_unavailable(index, segment, label,
                                           fmt::format("{}; local load failed: no store", r)));
  auto url = storage::StorageUrl::parse(segment.index_path);
  if (!url)
    return fail(placed_segment_unavailable(
        index, segment, label,
        fmt::format("{}; local load failed: {}", r,
                    storage::to_tavro_error(std::move(url.error())).display())));
  // The load runs on a thread of its own so that a stuck object store
  // cannot hold the search past the load deadline; its copies stay with
  // the index cache.
  auto future = detached_call([store, url = *url, precision = index.precision()] {
    return store->index_files().fetch_segment(
        url, [&](const std::filesystem::path& base) -> Result<AnnSidecar> {
          return load_ann_sidecar(base, store->ann(), precision);
        });
  });
  if (future.wait_for(kLocalLoadDeadline) != std::future_status::ready)
    return fail(placed_segment_unavailable(
        index, segment, label,
        fmt::format("{}; local load exceeded {}", r, duration_text(kLocalLoadDeadline))));
  auto sidecar = future.get();
  if (!sidecar)
    return fail(placed_segment_unavailable(
        index, segment, label,
        fmt::format("{}; local load failed: {}", r, sidecar.error().display())));
  loaded = saturating_add(loaded, estimate);
  index.context().failures->add(PeerSearchFailures::kLocalLoad);
  log::warn(kTarget, "placed segment loaded locally after its owners failed",
            {{"table", index.table()},
             {"segment", segment.segment_id},
             {"owner", segment.owners.empty() ? std::string() : segment.owners.front()},
             {"reason", r},
             {"estimate_bytes", estimate}});
  return std::make_shared<const AnnSidecar>(std::move(*sidecar));
}

}  // namespace tavro::index
