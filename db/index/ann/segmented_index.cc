#include "db/index/ann/segmented_index.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "db/index/ann/search_pool.h"
#include "db/index/fetch_width.h"
#include "db/store/write/vector_error.h"
#include "numerics/vector_check.h"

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

// Every member's candidates, searched side by side; the first failure in
// member order fails the whole search, as a search one member after
// another would.
Result<std::vector<Candidate>> gather(
    std::size_t members, const std::function<Result<std::vector<Candidate>>(std::size_t)>& one) {
  std::vector<Result<std::vector<Candidate>>> found(members);
  run_on_search_pool(members, [&](std::size_t i) { found[i] = one(i); });
  std::vector<Candidate> all;
  for (auto& f : found) {
    if (!f) return fail(std::move(f.error()));
    std::move(f->begin(), f->end(), std::back_inserter(all));
  }
  return all;
}

std::vector<db::ScoredRow> rows_of(std::vector<Candidate> candidates) {
  std::vector<db::ScoredRow> out;
  out.reserve(candidates.size());
  for (auto& c : candidates) out.push_back(std::move(c.row));
  return out;
}

}  // namespace

std::uint64_t count_masked_rows(const store::DeletionMaskSet& mask, std::int64_t version,
                                const AnnSidecar& index) {
  std::uint64_t n = 0;
  for (const auto& [id, through] : mask)
    if (through >= version && index.contains_row(id)) ++n;
  return n;
}

Result<std::vector<db::ScoredRow>> search_segment(std::int64_t segment_id, const AnnSidecar& index,
                                                  std::span<const float> query, std::uint64_t k,
                                                  bool rescore_hits, const ExactSource& exact,
                                                  const RowFilter& filter) {
  if (index.dimensions != query.size())
    return fail(store::VectorError{
        store::VectorError::DimensionMismatch{index.dimensions, query.size(),
                                              fmt::format("segment {}", segment_id)}}
                    .into_store_error());
  if (k == 0) return std::vector<db::ScoredRow>{};
  if (filter.admitted) {
    // The admitted rows this segment holds, each once; scored exactly when
    // there are few enough.
    std::vector<db::ScoredRow> candidates;
    bool few = true;
    auto consider = [&](std::string_view id) {
      if (!filter.admits(id)) return;
      if (candidates.size() == kExactAdmittedRows) {
        few = false;
        return;
      }
      candidates.push_back(db::ScoredRow{std::string(id), 0.0f});
    };
    if (filter.admitted->size() <= index.row_keys.size()) {
      for (const auto& id : *filter.admitted) {
        if (!index.contains_row(id)) continue;
        consider(id);
        if (!few) break;
      }
    } else {
      for (const auto& [id, key] : index.row_keys) {
        consider(id);
        if (!few) break;
      }
    }
    if (few) {
      if (candidates.empty()) return candidates;
      auto scored = rescore(segment_id, std::move(candidates), exact, query);
      if (!scored) return fail(std::move(scored.error()));
      if (scored->size() > k) scored->resize(static_cast<std::size_t>(k));
      return scored;
    }
  }
  const bool filtered = filter.admitted || filter.mask;
  // A stored vector that is not finite has no distance: a search that
  // could return its row fails as the exact scan would, instead of leaving
  // it out silently.
  for (std::uint64_t key : index.non_finite_keys())
    if (key < index.row_ids.size() && (!filtered || filter.admits(index.row_ids[key])))
      return fail(non_finite_distance_error(segment_id, index.row_ids[key],
                                            std::numeric_limits<float>::quiet_NaN()));
  const RowPredicate admits = [&](std::string_view id) { return filter.admits(id); };
  auto hits = index.search(query, k, filtered ? &admits : nullptr);
  if (!hits) return fail(std::move(hits.error()));
  if (rescore_hits && index.precision != config::StoragePrecision::F32)
    return rescore(segment_id, std::move(*hits), exact, query);
  return reject_non_finite_hits(segment_id, std::move(*hits));
}

Result<std::shared_ptr<const SegmentedIndex>> SegmentedIndex::create(std::vector<Member> members,
                                                                     DeletionMask mask) {
  if (members.empty())
    return fail(TavroError::other("SegmentedIndex requires at least one segment"));
  auto out = std::shared_ptr<SegmentedIndex>(new SegmentedIndex());
  out->precision_ = members.front().index->precision;
  out->mask_ = std::move(mask);
  for (auto& m : members) {
    if (m.index->precision != out->precision_)
      return fail(TavroError::other(fmt::format(
          "SegmentedIndex: segment {} loaded at {} but the set is {} — mixed-precision segment "
          "sets are unsearchable (distances are not comparable)",
          m.segment_id, precision_title(m.index->precision), precision_title(out->precision_))));
    SegmentMember member{std::move(m.index), m.segment_id, m.version, 0};
    if (out->mask_ && !member.index->row_keys.empty())
      member.masked_rows = count_masked_rows(*out->mask_, member.version, *member.index);
    out->members_.push_back(std::move(member));
  }
  return std::shared_ptr<const SegmentedIndex>(std::move(out));
}

ExactSource SegmentedIndex::exact_source(std::int64_t segment_id) const {
  const SegmentMember* found = nullptr;
  for (const auto& m : members_)
    if (m.segment_id == segment_id) {
      found = &m;
      break;
    }
  return [found](std::string_view id) -> Result<std::optional<std::vector<float>>> {
    if (!found) return std::optional<std::vector<float>>{};
    return found->index->get_exact(id);
  };
}

Result<std::vector<Candidate>> SegmentedIndex::search_member(const SegmentMember& member,
                                                             std::size_t members,
                                                             std::span<const float> query,
                                                             std::uint64_t fetch,
                                                             const AdmittedSet& admitted) const {
  const std::uint64_t per_member = members >= 2 ? doubled(fetch) : fetch;
  RowFilter filter{admitted, member.masked_rows > 0 ? mask_ : nullptr, member.version};
  const AnnSidecar& index = *member.index;
  const ExactSource own = [&index](std::string_view id) { return index.get_exact(id); };
  auto hits = search_segment(member.segment_id, index, query, per_member, false, own, filter);
  if (!hits) return fail(std::move(hits.error()));
  std::vector<Candidate> out;
  out.reserve(hits->size());
  for (auto& h : *hits) out.push_back(Candidate{std::move(h), member.segment_id});
  return out;
}

Result<std::vector<db::ScoredRow>> SegmentedIndex::search(std::span<const float> query,
                                                          std::uint64_t k, std::uint64_t oversample,
                                                          const AdmittedSet& admitted) const {
  if (k == 0) return std::vector<db::ScoredRow>{};
  // A query that is not finite has no distance to anything; inside the
  // graph it would sit at distance 1 from every row instead.
  if (auto bad = numerics::first_non_finite(query.data(), query.size()))
    return fail(store::VectorError{store::VectorError::NonFinite{*bad, query[*bad], {}}}
                    .into_store_error());
  const std::uint64_t fetch = std::max(k, saturating_mul(k, oversample));
  const std::size_t n = members_.size();
  if (precision_ == config::StoragePrecision::F32) {
    auto all =
        gather(n, [&](std::size_t i) { return search_member(members_[i], n, query, k, admitted); });
    if (!all) return fail(std::move(all.error()));
    return rows_of(merge_candidates(std::move(*all), k));
  }
  if (precision_ == config::StoragePrecision::Binary) {
    auto all = gather(n, [&](std::size_t i) -> Result<std::vector<Candidate>> {
      const SegmentMember& m = members_[i];
      auto c = search_member(m, n, query, fetch, admitted);
      if (!c) return fail(std::move(c.error()));
      auto scored =
          rescore(m.segment_id, rows_of(std::move(*c)), exact_source(m.segment_id), query);
      if (!scored) return fail(std::move(scored.error()));
      std::vector<Candidate> out;
      for (auto& h : *scored) out.push_back(Candidate{std::move(h), m.segment_id});
      return out;
    });
    if (!all) return fail(std::move(all.error()));
    return rows_of(merge_candidates(std::move(*all), k));
  }
  // f16 and int8: merge first, then re-score each segment's share.
  auto all = gather(
      n, [&](std::size_t i) { return search_member(members_[i], n, query, fetch, admitted); });
  if (!all) return fail(std::move(all.error()));
  std::vector<Candidate> merged = merge_candidates(std::move(*all), fetch);
  std::vector<std::pair<std::int64_t, std::vector<db::ScoredRow>>> groups;
  for (auto& c : merged) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& e) { return e.first == c.segment_id; });
    if (g == groups.end()) g = groups.insert(groups.end(), {c.segment_id, {}});
    g->second.push_back(std::move(c.row));
  }
  std::vector<db::ScoredRow> rescored;
  for (auto& [segment, rows] : groups) {
    auto scored = rescore(segment, std::move(rows), exact_source(segment), query);
    if (!scored) return fail(std::move(scored.error()));
    std::move(scored->begin(), scored->end(), std::back_inserter(rescored));
  }
  std::stable_sort(rescored.begin(), rescored.end(), hit_before);
  if (rescored.size() > k) rescored.resize(static_cast<std::size_t>(k));
  return rescored;
}

std::size_t SegmentedIndex::memory_bytes() const {
  std::size_t bytes = 0;
  for (const auto& m : members_) bytes += m.index->memory_bytes();
  return bytes;
}

}  // namespace tavro::index
