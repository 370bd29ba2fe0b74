#include "db/index/ann/hit_ranking.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include "db/store/manifest/keyed_hash.h"
#include "db/store/write/vector_error.h"
#include "numerics/cosine_distance.h"

namespace tavro::index {
namespace {

std::int32_t total_order_key(float v) {
  auto x = std::bit_cast<std::int32_t>(v);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}

std::string distance_text(float d) {
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

}  // namespace

bool hit_before(const db::ScoredRow& a, const db::ScoredRow& b) {
  const auto ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka < kb;
  return a.id < b.id;
}

bool candidate_before(const Candidate& a, const Candidate& b) {
  if (hit_before(a.row, b.row)) return true;
  if (hit_before(b.row, a.row)) return false;
  return a.segment_id < b.segment_id;
}

TavroError non_finite_distance_error(std::int64_t segment_id, std::string_view row_id,
                                     float distance) {
  return TavroError::other(fmt::format(
      "segment {}: row '{}' has a non-finite distance ({}) — the index or its stored vectors are "
      "corrupt; a distance is the merge's sort key and the user-visible similarity, so it is "
      "refused rather than ranked",
      segment_id, row_id, distance_text(distance)));
}

Result<std::vector<db::ScoredRow>> reject_non_finite_hits(std::int64_t segment_id,
                                                          std::vector<db::ScoredRow> hits) {
  for (const auto& h : hits)
    if (!std::isfinite(h.score)) return fail(non_finite_distance_error(segment_id, h.id, h.score));
  return hits;
}

Result<std::vector<db::ScoredRow>> rescore(std::int64_t segment_id, std::vector<db::ScoredRow> hits,
                                           const ExactSource& exact, std::span<const float> query) {
  // Every candidate's vector first, then all distances in one batch.
  std::vector<std::vector<float>> vectors;
  vectors.reserve(hits.size());
  for (auto& h : hits) {
    auto v = exact(h.id);
    if (!v) return fail(std::move(v.error()));
    if (!*v)
      return fail(TavroError::other(
          fmt::format("rescore: candidate '{}' has no exact vector in its segment's rescore "
                      "companion (corrupted or torn sidecar bundle)",
                      h.id)));
    if ((*v)->size() != query.size())
      return fail(store::VectorError{
          store::VectorError::DimensionMismatch{(*v)->size(), query.size(),
                                                fmt::format("segment {}.exact", segment_id)}}
                      .into_store_error());
    vectors.push_back(std::move(**v));
  }
  std::vector<const float*> rows(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) rows[i] = vectors[i].data();
  std::vector<float> distances(rows.size());
  numerics::cosine_distances(query, rows, distances);
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i].score = distances[i];
  std::stable_sort(hits.begin(), hits.end(), hit_before);
  return reject_non_finite_hits(segment_id, std::move(hits));
}

std::vector<Candidate> merge_candidates(std::vector<Candidate> all, std::uint64_t limit) {
  if (limit == 0) return {};
  std::stable_sort(all.begin(), all.end(), candidate_before);
  // One key for the process: drawing a fresh one costs a read of the
  // system's random source, once per search.
  static const store::KeyedHash process_key = store::KeyedHash::fresh();
  std::unordered_set<std::string_view, store::KeyedHash, store::StringEqual> taken(0, process_key);
  std::vector<Candidate> out;
  // Room for every candidate up front: the set views the kept ids in place.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, all.size())));
  for (auto& c : all) {
    if (out.size() >= limit) break;
    if (taken.contains(std::string_view(c.row.id))) continue;
    out.push_back(std::move(c));
    taken.insert(out.back().row.id);
  }
  return out;
}

std::vector<Candidate> merge_segment_hits(
    std::vector<std::pair<std::int64_t, std::vector<db::ScoredRow>>> lists, std::uint64_t limit) {
  if (limit == 0) return {};
  std::vector<Candidate> all;
  for (auto& [segment, hits] : lists)
    for (auto& h : hits) all.push_back(Candidate{std::move(h), segment});
  return merge_candidates(std::move(all), limit);
}

}  // namespace tavro::index
