#pragma once

// The ranking steps every segmented and placed search shares. Every list is
// ordered by distance ascending in the IEEE 754 total order, then by row id
// byte by byte (a proper prefix first), then by segment id; a non-finite
// distance is refused, never ranked.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "db/index/top_k.h"

namespace tavro::index {

// A hit tagged with the segment that produced it.
struct Candidate {
  db::ScoredRow row;
  std::int64_t segment_id = 0;
};

// A row's exact f32 vector: none when the source holds no such row.
using ExactSource =
    std::function<Result<std::optional<std::vector<float>>>(std::string_view row_id)>;

// The ranking order of hits and of candidates.
bool hit_before(const db::ScoredRow& a, const db::ScoredRow& b);
bool candidate_before(const Candidate& a, const Candidate& b);

// Each hit's exact cosine distance to the query, sorted; a hit without an
// exact vector, one of another width, or a non-finite distance fails it.
[[nodiscard]] Result<std::vector<db::ScoredRow>> rescore(std::int64_t segment_id,
                                                         std::vector<db::ScoredRow> hits,
                                                         const ExactSource& exact,
                                                         std::span<const float> query);
[[nodiscard]] Result<std::vector<db::ScoredRow>> reject_non_finite_hits(
    std::int64_t segment_id, std::vector<db::ScoredRow> hits);
// The error reject_non_finite_hits gives for one hit.
TavroError non_finite_distance_error(std::int64_t segment_id, std::string_view row_id,
                                     float distance);

// All lists' hits in ranking order, each row id once (its best), at most
// `limit`.
std::vector<Candidate> merge_segment_hits(
    std::vector<std::pair<std::int64_t, std::vector<db::ScoredRow>>> lists, std::uint64_t limit);
// The same over candidates already tagged.
std::vector<Candidate> merge_candidates(std::vector<Candidate> all, std::uint64_t limit);

}  // namespace tavro::index
