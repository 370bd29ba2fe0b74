#include "db/index/placed/placed_index.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

namespace tavro::index {
namespace {

std::string_view precision_title(config::StoragePrecision p) {
  switch (p) {
    case config::StoragePrecision::F32: return "F32";
    case config::StoragePrecision::F16: return "F16";
    case config::StoragePrecision::Int8: return "Int8";
    case config::StoragePrecision::Binary: return "Binary";
  }
  return "?";
}

}  // namespace

std::vector<OwnerGroup> owner_groups(const std::vector<RemoteSegment>& remote) {
  std::vector<OwnerGroup> groups;
  for (const RemoteSegment& segment : remote) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const OwnerGroup& e) { return e.owners == segment.owners; });
    if (g == groups.end()) g = groups.insert(groups.end(), OwnerGroup{{}, segment.owners});
    g->segments.push_back(&segment);
  }
  return groups;
}

Result<std::shared_ptr<const PlacedIndex>> PlacedIndex::create(
    std::optional<std::int64_t> version, std::vector<PlacedSegmentEntry> entries, DeletionMask mask,
    std::string table, config::StoragePrecision precision,
    std::optional<std::uint64_t> recorded_width, PeerSearchContext context) {
  if (entries.empty()) return fail(TavroError::other("PlacedIndex requires at least one segment"));
  auto out = std::shared_ptr<PlacedIndex>(new PlacedIndex());
  const bool any_remote =
      std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.is_remote; });
  if (!any_remote) {
    std::vector<SegmentedIndex::Member> members;
    for (auto& e : entries) {
      auto& local = e.local;
      members.push_back({local.segment_id, local.version, std::move(local.index)});
    }
    auto set = SegmentedIndex::create(std::move(members), mask);
    if (!set) return fail(std::move(set.error()));
    if ((*set)->precision() != precision)
      return fail(TavroError::other(
          fmt::format("PlacedIndex: segment set loaded at {} but table '{}' is {}",
                      precision_title((*set)->precision()), table, precision_title(precision))));
    out->segments_ = std::move(*set);
  } else {
    Placed placed;
    placed.version = version;
    for (auto& e : entries) {
      if (e.is_remote) {
        placed.remote.push_back(std::move(e.remote));
        continue;
      }
      auto& local = e.local;
      if (local.index->precision != precision)
        return fail(TavroError::other(fmt::format(
            "PlacedIndex: segment {} loaded at {} but table '{}' is {} — mixed-precision segment "
            "sets are unsearchable (distances are not comparable)",
            local.segment_id, precision_title(local.index->precision), table,
            precision_title(precision))));
      placed.local.push_back(std::move(local));
    }
    out->segments_ = std::move(placed);
  }
  out->mask_ = std::move(mask);
  out->table_ = std::move(table);
  out->precision_ = precision;
  out->recorded_width_ = recorded_width;
  out->context_ = std::move(context);
  return std::shared_ptr<const PlacedIndex>(std::move(out));
}

Result<std::uint64_t> PlacedIndex::recorded_vector_width() const {
  if (recorded_width_) return *recorded_width_;
  if (const auto* local = local_form()) return (*local)->dimensions();
  const Placed& placed = std::get<Placed>(segments_);
  if (!placed.local.empty()) return placed.local.front().index->dimensions;
  return fail(TavroError::IncompatibleFormat{
      fmt::format("{}.dimensions", table_), "none",
      "a recorded width (every segment is remote, so the catalog row is the only width on "
      "record)"});
}

TavroError PlacedIndex::caller_fault_error(const PeerFailure& failure) const {
  return TavroError::other(fmt::format(
      "table '{}': owner {} refused segment {} as invalid — this coordinator built a malformed "
      "request: {}",
      table_, failure.owner, failure.segment, failure.detail));
}

std::expected<std::vector<SegmentUnit>, PeerFailure> reconcile_segment_search(
    const std::string& owner, const SegmentSearchRequest& request,
    const std::vector<const RemoteSegment*>& group, const DeletionMask& mask,
    SegmentSearchResponse response) {
  const PeerFailure malformed{owner, "the answer did not reconcile with the SegmentSearch request",
                              first_segment(request), PeerFailureReason::Malformed};
  const std::unordered_set<std::int64_t> requested(request.segment_ids.begin(),
                                                   request.segment_ids.end());
  std::unordered_set<std::string> admitted;
  if (request.admitted) admitted.insert(request.admitted->begin(), request.admitted->end());
  std::unordered_set<std::int64_t> answered;
  std::unordered_set<std::string> rows;
  for (const SegmentUnit& unit : response.units) {
    if (!requested.contains(unit.segment_id)) return std::unexpected(malformed);
    if (!answered.insert(unit.segment_id).second) return std::unexpected(malformed);
    auto seg = std::find_if(group.begin(), group.end(), [&](const RemoteSegment* s) {
      return s->segment_id == unit.segment_id;
    });
    if (seg == group.end()) return std::unexpected(malformed);
    if (unit.hits.size() > request.width) return std::unexpected(malformed);
    for (const SegmentHit& hit : unit.hits) {
      if (mask && !mask->empty() && mask->hides(hit.row_id, (*seg)->version))
        return std::unexpected(malformed);
      if (!rows.insert(hit.row_id).second) return std::unexpected(malformed);
      if (request.admitted && !admitted.contains(hit.row_id)) return std::unexpected(malformed);
      if (!std::isfinite(hit.distance)) return std::unexpected(malformed);
    }
  }
  if (answered.size() != requested.size()) return std::unexpected(malformed);
  return std::move(response.units);
}

std::expected<std::vector<SegmentHit>, PeerFailure> reconcile_exact_rescore(
    const std::string& owner, const ExactRescoreRequest& request, ExactRescoreResponse response) {
  const PeerFailure malformed{owner, "the answer did not reconcile with the ExactRescore request",
                              first_segment(request), PeerFailureReason::Malformed};
  std::unordered_set<std::string> requested;
  for (const auto& entry : request.row_ids_by_segment)
    requested.insert(entry.row_ids.begin(), entry.row_ids.end());
  std::unordered_set<std::string> answered;
  for (const SegmentHit& hit : response.hits) {
    if (!requested.contains(hit.row_id)) return std::unexpected(malformed);
    if (!answered.insert(hit.row_id).second) return std::unexpected(malformed);
    if (!std::isfinite(hit.distance)) return std::unexpected(malformed);
  }
  if (answered.size() != requested.size()) return std::unexpected(malformed);
  return std::move(response.hits);
}

}  // namespace tavro::index
