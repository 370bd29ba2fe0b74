#pragma once

// The opened vector index of one table version as searches get it: either
// every segment loaded here (one SegmentedIndex), or some segments loaded
// here and the others described with the owners that placement gave them.
// A search over the placed form asks the owners, checks every answer
// against its request before a row of it is used, walks the failure ladder
// (primary owner, second owner, loading the segment here within a byte
// budget per query) and answers completely or not at all.
//
// Immutable once built and shared by the searches that run on it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/index/ann/ann_sidecar.h"
#include "db/index/ann/row_filter.h"
#include "db/index/ann/segmented_index.h"
#include "db/index/placed/peer_search.h"
#include "db/index/placed/segment_members.h"
#include "db/index/placed/segment_placement.h"

namespace tavro::store {
class ResultStore;
}

namespace tavro::index {

// A segment owned elsewhere: nothing of it is loaded here.
struct RemoteSegment {
  // Primary first; never empty.
  OwnerList owners;
  std::string index_path;
  std::int64_t segment_id = 0;
  std::int64_t version = 0;
  std::int64_t row_count = 0;
};

struct LocalSegment {
  std::int64_t segment_id = 0;
  std::int64_t version = 0;
  std::shared_ptr<const AnnSidecar> index;
};

// One segment of the version: loaded here, or owned elsewhere.
struct PlacedSegmentEntry {
  bool is_remote = false;
  LocalSegment local;
  RemoteSegment remote;

  static PlacedSegmentEntry of(LocalSegment local) { return {false, std::move(local), {}}; }
  static PlacedSegmentEntry of(RemoteSegment remote) { return {true, {}, std::move(remote)}; }
};

// Every owner call waits this long; a local load of a remote segment this.
inline constexpr std::chrono::milliseconds kPeerCallDeadline{2000};
inline constexpr std::chrono::milliseconds kLocalLoadDeadline{4000};
// A filtered search waits this long for the row maps of remote segments
// whose rows it does not know yet; a group with one still unread is sent
// every admitted row.
inline constexpr std::chrono::milliseconds kRowMapReadDeadline{1000};

// What asking peers needs, shared with the store's other placed indexes.
struct PeerSearchContext {
  std::shared_ptr<PeerSegmentSearch> transport = std::make_shared<NoPeerTransport>();
  // Where a remote segment is loaded from when its owners fail; it must
  // outlive every search of the index.
  std::shared_ptr<const store::ResultStore> store;
  // [server] peer_local_load_bytes: unset is unbounded.
  std::optional<std::uint64_t> local_load_bytes;
  std::shared_ptr<PeerSearchFailures> failures = std::make_shared<PeerSearchFailures>();
  // The rows of remote segments, by which a filtered search sends each
  // owner group only the admitted rows of its own segments.
  std::shared_ptr<SegmentMembers> members = std::make_shared<SegmentMembers>();
};

// Remote segments that share one owner list (compared in order).
struct OwnerGroup {
  std::vector<const RemoteSegment*> segments;
  OwnerList owners;
};
std::vector<OwnerGroup> owner_groups(const std::vector<RemoteSegment>& remote);

class PlacedIndex {
 public:
  struct Placed {
    std::optional<std::int64_t> version;
    std::vector<LocalSegment> local;
    std::vector<RemoteSegment> remote;
  };

  [[nodiscard]] static Result<std::shared_ptr<const PlacedIndex>> create(
      std::optional<std::int64_t> version, std::vector<PlacedSegmentEntry> entries,
      DeletionMask mask, std::string table, config::StoragePrecision precision,
      std::optional<std::uint64_t> recorded_width, PeerSearchContext context);

  // At most k rows, closest first; `tenant` is whose table this is, and
  // owners answer only for it.
  [[nodiscard]] Result<std::vector<db::ScoredRow>> search(
      std::span<const float> query, std::uint64_t k, std::uint64_t oversample,
      const AdmittedSet& admitted, const std::optional<TenantId>& tenant) const;

  // The width a query must have: the catalog's, else a loaded segment's.
  [[nodiscard]] Result<std::uint64_t> recorded_vector_width() const;

  // The error that ends a search whose request an owner refused as
  // invalid.
  TavroError caller_fault_error(const PeerFailure& failure) const;

  const std::shared_ptr<const SegmentedIndex>* local_form() const {
    return std::get_if<std::shared_ptr<const SegmentedIndex>>(&segments_);
  }
  const Placed* placed_form() const { return std::get_if<Placed>(&segments_); }
  const std::string& table() const { return table_; }
  const DeletionMask& mask() const { return mask_; }
  config::StoragePrecision precision() const { return precision_; }
  const std::optional<std::uint64_t>& recorded_width() const { return recorded_width_; }
  const PeerSearchContext& context() const { return context_; }

 private:
  PlacedIndex() = default;
  std::variant<std::shared_ptr<const SegmentedIndex>, Placed> segments_;
  DeletionMask mask_;
  std::string table_;
  config::StoragePrecision precision_ = config::StoragePrecision::F32;
  std::optional<std::uint64_t> recorded_width_;
  PeerSearchContext context_;
};

// How this instance places segments and asks their owners. Without it
// (or with LocalPlacement) every segment is searched here.
struct SearchPlacement {
  std::shared_ptr<const SegmentPlacement> placement = std::make_shared<LocalPlacement>();
  PeerSearchContext peers;
};

// The opened index of a table version: all local, placed on peers, or
// none (no segments, or a local segment could not be loaded on a table
// that placement keeps here, which the exact scan then answers).
struct OpenedTableIndex {
  std::shared_ptr<const SegmentedIndex> local;
  std::shared_ptr<const PlacedIndex> placed;
};
[[nodiscard]] Result<OpenedTableIndex> open_placed_table_index(const store::ResultStore& store,
                                                               const catalog::ResultTableRow& row,
                                                               std::optional<std::int64_t> version,
                                                               const SearchPlacement& placement);

// The answer of one owner checked against its request: every unit a
// requested segment of the group, answered once, within `width` rows,
// without masked, repeated, unadmitted or non-finite rows; every requested
// segment answered. Otherwise a malformed failure of that owner.
[[nodiscard]] std::expected<std::vector<SegmentUnit>, PeerFailure> reconcile_segment_search(
    const std::string& owner, const SegmentSearchRequest& request,
    const std::vector<const RemoteSegment*>& group, const DeletionMask& mask,
    SegmentSearchResponse response);
// Every requested row answered once with a finite distance, and nothing
// else.
[[nodiscard]] std::expected<std::vector<SegmentHit>, PeerFailure> reconcile_exact_rescore(
    const std::string& owner, const ExactRescoreRequest& request, ExactRescoreResponse response);

// The outcome of asking one owner group.
struct LadderOutcome {
  enum class Kind { Answered, Exhausted, CallerFault };
  Kind kind = Kind::Exhausted;
  PeerFailureReason last_reason = PeerFailureReason::Unreachable;
  PeerFailure fault;
};
struct SegmentLadderOutcome : LadderOutcome {
  std::vector<SegmentUnit> units;
};
struct RescoreLadderOutcome : LadderOutcome {
  std::vector<SegmentHit> hits;
};

// Asks the group's first owner, then its second, each within the call
// deadline; counts and logs every failure.
SegmentLadderOutcome ask_owners(const PlacedIndex& index, const OwnerGroup& group,
                                const SegmentSearchRequest& request);
RescoreLadderOutcome ask_owners(const PlacedIndex& index, const OwnerGroup& group,
                                const ExactRescoreRequest& request);

// Loads a remote segment here after its owners failed with `reason`,
// within the query's byte budget (`loaded` is what the query loaded so
// far, and grows by this segment's estimate); the "unavailable" error
// otherwise.
[[nodiscard]] Result<std::shared_ptr<const AnnSidecar>> load_placed_segment_locally(
    const PlacedIndex& index, const RemoteSegment& segment, std::uint64_t& loaded,
    PeerFailureReason reason);
// Counts and logs a segment nobody could serve, and gives its error.
TavroError placed_segment_unavailable(const PlacedIndex& index, const RemoteSegment& segment,
                                      const std::string& label, const std::string& reason);

}  // namespace tavro::index
