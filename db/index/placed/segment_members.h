#pragma once

// Which rows each remote segment of a placed table holds, as a coordinator
// needs it to send every owner group only the admitted rows of its own
// segments. A segment's rows are read once from its row map (the "rowmap"
// file of its sidecar bundle, written with the segment and never changed
// afterwards) and kept as the sorted keyed fingerprints of its row ids,
// 8 bytes a row, under the segment's index path, id, version and catalog
// row count; the least recently used segments are dropped beyond a byte
// capacity.
//
// Fingerprints err only towards sending more: an admitted row that a
// segment holds always matches; a row it does not hold matches only on a
// 64-bit fingerprint collision, and its owner then finds no such row. A
// segment whose row map cannot be read in time, or holds another number of
// rows than the catalog records for it, has no known rows: its group is
// sent every admitted row, which answers correctly too.
//
// Shared by every placed index of a store; safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/store/manifest/keyed_hash.h"

namespace tavro::store {
class ResultStore;
}

namespace tavro::index {

struct RemoteSegment;

// The fingerprints of one segment's row ids, sorted, with the start of
// every run of equal top bits (about four fingerprints a run), so that a
// lookup reads one short run instead of searching the whole list.
class SegmentRowSet {
 public:
  explicit SegmentRowSet(std::vector<std::uint64_t> fingerprints);
  // False only for a row the segment does not hold.
  bool may_hold(std::uint64_t fingerprint) const;
  std::size_t size() const { return sorted_.size(); }
  std::size_t bytes() const {
    return sorted_.capacity() * sizeof(std::uint64_t) + starts_.capacity() * sizeof(std::uint32_t);
  }

 private:
  std::vector<std::uint64_t> sorted_;
  // starts_[b] is the first fingerprint whose top `bits_` bits are b.
  std::vector<std::uint32_t> starts_;
  unsigned bits_ = 0;
};

inline constexpr std::uint64_t kSegmentMembersBytes = std::uint64_t{64} << 20;

class SegmentMembers {
 public:
  explicit SegmentMembers(std::uint64_t capacity_bytes = kSegmentMembersBytes);
  SegmentMembers(const SegmentMembers&) = delete;
  SegmentMembers& operator=(const SegmentMembers&) = delete;

  std::uint64_t fingerprint(std::string_view row_id) const { return hash_(row_id); }

  // One entry per segment, in order: its rows, or null when they are not
  // known within `deadline`. Segments not held yet are read from the
  // store's result root, all at once; without a store they stay unknown.
  // A read that outlives the deadline goes on and serves a later call.
  std::vector<std::shared_ptr<const SegmentRowSet>> rows_of(
      const std::shared_ptr<const store::ResultStore>& store,
      const std::vector<const RemoteSegment*>& segments, std::chrono::milliseconds deadline);

  // Records the rows of a segment known otherwise (its index loaded here).
  void remember(const RemoteSegment& segment, const std::vector<std::string>& row_ids);
  // Whether anything is held for the segment: its rows, or that it has no
  // usable row map (which is then not read again).
  bool holds(const RemoteSegment& segment) const;

 private:
  // What one read found; `settled` when another read would find the same
  // (the row map is absent or unusable), so that it is not read again.
  struct Found {
    std::shared_ptr<const SegmentRowSet> rows;
    bool settled = false;
  };
  struct Entry {
    std::shared_ptr<const SegmentRowSet> rows;
    std::size_t bytes = 0;
    std::list<std::string>::iterator age;
  };
  void keep(const std::string& key, std::shared_ptr<const SegmentRowSet> rows);

  store::KeyedHash hash_;
  std::uint64_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> held_;
  // Most recently used first.
  std::list<std::string> ages_;
  std::uint64_t held_bytes_ = 0;
  std::map<std::string, std::shared_future<Found>> reading_;
};

}  // namespace tavro::index
