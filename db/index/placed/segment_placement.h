#pragma once

// Which instances own which index segments. Placement is a pure function
// of the live instance ring (instances on the same result root whose
// heartbeat is within the liveness window and that advertise a peer
// address), the table name and the segment id, so every instance that sees
// the same ring derives the same owners without talking to the others.
//
// An owner list names the primary owner first and the fallback second; an
// empty list means the asking instance searches the segment itself. plan
// answers exactly one list per requested segment, in request order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/backend/catalog_time.h"
#include "db/catalog/backend/handle.h"
#include "db/config/config.h"

namespace tavro::index {

using OwnerList = std::vector<std::string>;

class SegmentPlacement {
 public:
  virtual ~SegmentPlacement() = default;
  [[nodiscard]] virtual Result<std::vector<OwnerList>> plan(
      std::string_view table, const std::vector<std::int64_t>& segment_ids) const = 0;
  // The count of plans that fell back to all-local; none for a placement
  // that never falls back.
  virtual std::shared_ptr<std::atomic<std::uint64_t>> ring_empty_counter() const = 0;
};

// Placement off: every segment stays on the asking instance.
class LocalPlacement final : public SegmentPlacement {
 public:
  [[nodiscard]] Result<std::vector<OwnerList>> plan(
      std::string_view table, const std::vector<std::int64_t>& segment_ids) const override;
  std::shared_ptr<std::atomic<std::uint64_t>> ring_empty_counter() const override {
    return nullptr;
  }
};

// Rendezvous hashing over the live ring, read afresh on every plan.
class RendezvousPlacement final : public SegmentPlacement {
 public:
  RendezvousPlacement(catalog::Catalog catalog, std::string instance_id, catalog::Duration window);

  [[nodiscard]] Result<std::vector<OwnerList>> plan(
      std::string_view table, const std::vector<std::int64_t>& segment_ids) const override;
  std::shared_ptr<std::atomic<std::uint64_t>> ring_empty_counter() const override {
    return ring_empty_;
  }

 private:
  std::string instance_id_;
  catalog::Duration window_;
  catalog::Catalog catalog_;
  std::shared_ptr<std::atomic<std::uint64_t>> ring_empty_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The placement [server] placement chooses: rendezvous over the catalog's
// live ring with a liveness window of twice the lease duration, or local.
std::shared_ptr<const SegmentPlacement> configured_placement(const config::ServerConfig& server,
                                                             const config::LeaseConfig& lease,
                                                             catalog::Catalog catalog,
                                                             std::string instance_id);

// The score of a peer for one segment of a table: the first 8 bytes, big
// endian, of SHA-256 over "tavro.placement.v1", the length-framed instance
// id and table name, and the framed big-endian segment id.
std::uint64_t rendezvous_score(std::string_view instance_id, std::string_view table,
                               std::int64_t segment_id);

// The help text of tavro_placement_ring_empty_total.
inline constexpr std::string_view kPlacementRingEmptyHelp =
    "Total number of RendezvousPlacement::plan calls that fell back to all-local because the "
    "live-ring read came back empty or did not contain this replica's own row.";

}  // namespace tavro::index
