// The coordinator's side of a search over a placed index: own segments
// first, then every owner group at once, local fallbacks for groups whose
// owners failed, and for quantised tables an exact rescoring of the
// admitted candidates by the owners that hold them.

#include <fmt/format.h>

#include <cmath>
#include <future>
#include <limits>

#include "db/index/ann/hit_ranking.h"
#include "db/index/fetch_width.h"
#include "db/index/placed/placed_index.h"
#include "db/store/write/vector_error.h"
#include "numerics/vector_check.h"

namespace tavro::index {
namespace {

using UnitLists = std::vector<std::pair<std::int64_t, std::vector<db::ScoredRow>>>;

std::vector<db::ScoredRow> rows_of(std::vector<SegmentHit> hits) {
  std::vector<db::ScoredRow> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(db::ScoredRow{std::move(h.row_id), h.distance});
  return out;
}

ExactSource exact_of(const AnnSidecar& index) {
  return [&index](std::string_view id) { return index.get_exact(id); };
}

// One loaded segment searched as its owner would search it.
Result<std::vector<db::ScoredRow>> search_loaded(std::int64_t segment_id, std::int64_t version,
                                                 const AnnSidecar& index, const DeletionMask& mask,
                                                 std::uint64_t masked_rows,
                                                 std::span<const float> query, std::uint64_t width,
                                                 bool rescore_flag, const AdmittedSet& admitted) {
  RowFilter filter{admitted, masked_rows > 0 ? mask : nullptr, version};
  return search_segment(segment_id, index, query, width, rescore_flag, exact_of(index), filter);
}

std::uint64_t masked_in(const DeletionMask& mask, std::int64_t version, const AnnSidecar& index) {
  return mask && !mask->empty() ? count_masked_rows(*mask, version, index) : 0;
}

// The admitted rows each owner group is sent: the rows its segments hold
// when the rows of every one of them are known, every admitted row
// otherwise. None for every group when the search admits every row.
std::vector<std::optional<std::vector<std::string>>> admitted_shares(
    const AdmittedSet& admitted, const std::vector<OwnerGroup>& groups,
    const PeerSearchContext& peers) {
  std::vector<std::optional<std::vector<std::string>>> shares(groups.size());
  if (!admitted) return shares;
  std::vector<const RemoteSegment*> segments;
  for (const OwnerGroup& group : groups)
    segments.insert(segments.end(), group.segments.begin(), group.segments.end());
  std::vector<std::shared_ptr<const SegmentRowSet>> rows(segments.size());
  if (peers.members && !admitted->empty())
    rows = peers.members->rows_of(peers.store, segments, kRowMapReadDeadline);
  std::vector<std::pair<std::uint64_t, const std::string*>> prints;
  std::size_t at = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::span<const std::shared_ptr<const SegmentRowSet>> own(&rows[at],
                                                                    groups[g].segments.size());
    at += own.size();
    auto& share = shares[g].emplace();
    if (std::any_of(own.begin(), own.end(), [](const auto& r) { return !r; })) {
      share.assign(admitted->begin(), admitted->end());
      continue;
    }
    if (prints.empty())
      for (const std::string& id : *admitted)
        prints.emplace_back(peers.members->fingerprint(id), &id);
    for (const auto& [print, id] : prints)
      if (std::any_of(own.begin(), own.end(), [&](const auto& r) { return r->may_hold(print); }))
        share.push_back(*id);
  }
  return shares;
}

}  // namespace

Result<std::vector<db::ScoredRow>> PlacedIndex::search(
    std::span<const float> query, std::uint64_t k, std::uint64_t oversample,
    const AdmittedSet& admitted, const std::optional<TenantId>& tenant) const {
  if (k == 0) return std::vector<db::ScoredRow>{};
  if (const auto* local = local_form()) return (*local)->search(query, k, oversample, admitted);
  if (auto bad = numerics::first_non_finite(query.data(), query.size()))
    return fail(store::VectorError{store::VectorError::NonFinite{*bad, query[*bad], {}}}
                    .into_store_error());
  const Placed& placed = std::get<Placed>(segments_);
  const std::uint64_t fetch =
      precision_ == config::StoragePrecision::F32 ? k : std::max(k, saturating_mul(k, oversample));
  const std::size_t units = placed.local.size() + placed.remote.size();
  const std::uint64_t width = units < 2 ? fetch : doubled(fetch);
  const bool rescore_flag =
      precision_ == config::StoragePrecision::F32 || precision_ == config::StoragePrecision::Binary;

  UnitLists lists;
  for (const LocalSegment& seg : placed.local) {
    auto hits = search_loaded(seg.segment_id, seg.version, *seg.index, mask_,
                              masked_in(mask_, seg.version, *seg.index), query, width, rescore_flag,
                              admitted);
    if (!hits) return fail(std::move(hits.error()));
    lists.emplace_back(seg.segment_id, std::move(*hits));
  }

  const std::vector<OwnerGroup> groups = owner_groups(placed.remote);
  const std::vector<float> query_vector(query.begin(), query.end());
  auto shares = admitted_shares(admitted, groups, context_);
  // A group none of whose rows is admitted is not asked.
  std::vector<std::optional<std::future<SegmentLadderOutcome>>> asked;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const OwnerGroup& group = groups[g];
    if (shares[g] && shares[g]->empty()) {
      asked.emplace_back();
      continue;
    }
    SegmentSearchRequest request;
    request.tenant = tenant;
    request.table_name = table_;
    request.version = placed.version;
    for (const RemoteSegment* s : group.segments) request.segment_ids.push_back(s->segment_id);
    request.query = query_vector;
    request.width = width;
    request.storage_precision = precision_;
    request.phase = rescore_flag ? 2 : 1;
    request.admitted = std::move(shares[g]);
    asked.push_back(std::async(std::launch::async, [this, &group, request = std::move(request)] {
      return ask_owners(*this, group, request);
    }));
  }
  std::vector<SegmentLadderOutcome> outcomes;
  for (auto& f : asked) {
    if (f) {
      outcomes.push_back(f->get());
      continue;
    }
    SegmentLadderOutcome nothing;
    nothing.kind = LadderOutcome::Kind::Answered;
    outcomes.push_back(std::move(nothing));
  }

  std::uint64_t loaded_bytes = 0;
  struct Fallback {
    std::int64_t segment_id;
    std::int64_t version;
    std::shared_ptr<const AnnSidecar> index;
  };
  std::vector<Fallback> fallbacks;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    SegmentLadderOutcome& outcome = outcomes[g];
    switch (outcome.kind) {
      case LadderOutcome::Kind::Answered:
        for (auto& unit : outcome.units)
          lists.emplace_back(unit.segment_id, rows_of(std::move(unit.hits)));
        break;
      case LadderOutcome::Kind::CallerFault: return fail(caller_fault_error(outcome.fault));
      case LadderOutcome::Kind::Exhausted:
        for (const RemoteSegment* seg : groups[g].segments) {
          auto index = load_placed_segment_locally(*this, *seg, loaded_bytes, outcome.last_reason);
          if (!index) return fail(std::move(index.error()));
          auto hits = search_loaded(seg->segment_id, seg->version, **index, mask_,
                                    masked_in(mask_, seg->version, **index), query, width,
                                    rescore_flag, admitted);
          if (!hits) return fail(std::move(hits.error()));
          lists.emplace_back(seg->segment_id, std::move(*hits));
          fallbacks.push_back({seg->segment_id, seg->version, std::move(*index)});
        }
        break;
    }
  }

  if (rescore_flag) {
    std::vector<db::ScoredRow> out;
    for (auto& c : merge_segment_hits(std::move(lists), k)) out.push_back(std::move(c.row));
    return out;
  }

  // Admission: the best fetch-width candidates, re-scored exactly by
  // whoever holds their segment.
  std::vector<Candidate> survivors = merge_segment_hits(std::move(lists), fetch);
  UnitLists by_segment;
  for (auto& c : survivors) {
    auto s = std::find_if(by_segment.begin(), by_segment.end(),
                          [&](const auto& e) { return e.first == c.segment_id; });
    if (s == by_segment.end()) s = by_segment.insert(by_segment.end(), {c.segment_id, {}});
    s->second.push_back(std::move(c.row));
  }
  std::vector<db::ScoredRow> final_list;
  struct Rescore {
    std::size_t group;
    std::vector<SegmentRowIds> entries;
  };
  std::vector<Rescore> rescores;
  auto append = [&](std::vector<db::ScoredRow> rows) {
    std::move(rows.begin(), rows.end(), std::back_inserter(final_list));
  };
  for (auto& [segment, rows] : by_segment) {
    auto own = std::find_if(placed.local.begin(), placed.local.end(),
                            [&](const LocalSegment& s) { return s.segment_id == segment; });
    if (own != placed.local.end()) {
      auto scored = rescore(segment, std::move(rows), exact_of(*own->index), query);
      if (!scored) return fail(std::move(scored.error()));
      append(std::move(*scored));
      continue;
    }
    auto loaded = std::find_if(fallbacks.begin(), fallbacks.end(),
                               [&](const Fallback& f) { return f.segment_id == segment; });
    if (loaded != fallbacks.end()) {
      auto scored = rescore(segment, std::move(rows), exact_of(*loaded->index), query);
      if (!scored) return fail(std::move(scored.error()));
      append(std::move(*scored));
      continue;
    }
    std::optional<std::size_t> holder;
    for (std::size_t g = 0; g < groups.size() && !holder; ++g)
      for (const RemoteSegment* s : groups[g].segments)
        if (s->segment_id == segment) {
          holder = g;
          break;
        }
    if (!holder)
      return fail(TavroError::other(fmt::format(
          "placed search: survivor from segment {} of table '{}' belongs to no placement group",
          segment, table_)));
    auto r = std::find_if(rescores.begin(), rescores.end(),
                          [&](const Rescore& e) { return e.group == *holder; });
    if (r == rescores.end()) r = rescores.insert(rescores.end(), Rescore{*holder, {}});
    SegmentRowIds entry{segment, {}};
    for (auto& row : rows) entry.row_ids.push_back(std::move(row.id));
    r->entries.push_back(std::move(entry));
  }

  std::vector<std::future<RescoreLadderOutcome>> rescoring;
  for (const Rescore& r : rescores) {
    ExactRescoreRequest request;
    request.tenant = tenant;
    request.table_name = table_;
    request.version = placed.version;
    request.query = query_vector;
    request.storage_precision = precision_;
    request.row_ids_by_segment = r.entries;
    rescoring.push_back(std::async(std::launch::async,
                                   [this, &group = groups[r.group], request = std::move(request)] {
                                     return ask_owners(*this, group, request);
                                   }));
  }
  std::vector<RescoreLadderOutcome> rescored;
  for (auto& f : rescoring) rescored.push_back(f.get());
  for (std::size_t i = 0; i < rescores.size(); ++i) {
    RescoreLadderOutcome& outcome = rescored[i];
    const OwnerGroup& group = groups[rescores[i].group];
    switch (outcome.kind) {
      case LadderOutcome::Kind::Answered: append(rows_of(std::move(outcome.hits))); break;
      case LadderOutcome::Kind::CallerFault: return fail(caller_fault_error(outcome.fault));
      case LadderOutcome::Kind::Exhausted:
        for (const SegmentRowIds& entry : rescores[i].entries) {
          auto seg = std::find_if(
              group.segments.begin(), group.segments.end(),
              [&](const RemoteSegment* s) { return s->segment_id == entry.segment_id; });
          if (seg == group.segments.end())
            return fail(TavroError::other(fmt::format(
                "placed search: rescore group names segment {} of table '{}' outside its owner "
                "group",
                entry.segment_id, table_)));
          auto index = load_placed_segment_locally(*this, **seg, loaded_bytes, outcome.last_reason);
          if (!index) return fail(std::move(index.error()));
          std::vector<db::ScoredRow> rows;
          for (const auto& id : entry.row_ids) rows.push_back(db::ScoredRow{id, 0.0f});
          auto scored = rescore(entry.segment_id, std::move(rows), exact_of(**index), query);
          if (!scored) return fail(std::move(scored.error()));
          append(std::move(*scored));
        }
        break;
    }
  }
  std::stable_sort(final_list.begin(), final_list.end(), hit_before);
  if (final_list.size() > k) final_list.resize(static_cast<std::size_t>(k));
  return final_list;
}

}  // namespace tavro::index
