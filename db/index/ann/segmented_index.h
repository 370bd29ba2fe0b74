#pragma once

// A table version's vector index over several segments, searched as one:
// every member segment is searched, the candidates merged by distance with
// each row once, quantised sets re-scored against the exact vectors, and
// the answer cut to k. Rows the version deleted (its mask) and rows outside
// the request's admitted set never come back. Immutable once built; any
// number of searches share it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/tavro_error.h"
#include "db/index/ann/ann_sidecar.h"
#include "db/index/ann/hit_ranking.h"
#include "db/index/ann/row_filter.h"
#include "db/store/read/store_caches.h"

namespace tavro::index {

struct SegmentMember {
  std::shared_ptr<const AnnSidecar> index;
  std::int64_t segment_id = 0;
  // The version that wrote the segment, compared with dead-through versions.
  std::int64_t version = 0;
  // Rows of the segment the mask hides.
  std::uint64_t masked_rows = 0;
};

// Up to this many admitted rows of a segment are scored exactly, row by row.
inline constexpr std::size_t kExactAdmittedRows = 10000;

class SegmentedIndex final : public store::LoadedSegmentIndex {
 public:
  struct Member {
    std::int64_t segment_id = 0;
    std::int64_t version = 0;
    std::shared_ptr<const AnnSidecar> index;
  };
  // At least one member, all at one precision.
  [[nodiscard]] static Result<std::shared_ptr<const SegmentedIndex>> create(
      std::vector<Member> members, DeletionMask mask);

  [[nodiscard]] Result<std::vector<db::ScoredRow>> search(std::span<const float> query,
                                                          std::uint64_t k, std::uint64_t oversample,
                                                          const AdmittedSet& admitted) const;
  [[nodiscard]] Result<std::vector<Candidate>> search_member(const SegmentMember& member,
                                                             std::size_t members,
                                                             std::span<const float> query,
                                                             std::uint64_t fetch,
                                                             const AdmittedSet& admitted) const;

  const std::vector<SegmentMember>& members() const { return members_; }
  config::StoragePrecision precision() const { return precision_; }
  std::uint64_t dimensions() const { return members_.front().index->dimensions; }
  std::size_t memory_bytes() const;

 private:
  SegmentedIndex() = default;
  // The exact vector of a row of the member with this segment id.
  ExactSource exact_source(std::int64_t segment_id) const;
  std::vector<SegmentMember> members_;
  DeletionMask mask_;
  config::StoragePrecision precision_ = config::StoragePrecision::F32;
};

// One segment's search, also the primitive of placed and peer searches:
// at most k rows, closest first; quantised hits re-scored when asked.
[[nodiscard]] Result<std::vector<db::ScoredRow>> search_segment(
    std::int64_t segment_id, const AnnSidecar& index, std::span<const float> query, std::uint64_t k,
    bool rescore_hits, const ExactSource& exact, const RowFilter& filter);

// Mask entries dead through at least `version` whose row is in the segment.
std::uint64_t count_masked_rows(const store::DeletionMaskSet& mask, std::int64_t version,
                                const AnnSidecar& index);

}  // namespace tavro::index
