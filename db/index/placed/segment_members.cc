#include "db/index/placed/segment_members.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/index/ann/ann_sidecar.h"
#include "db/index/placed/detached_call.h"
#include "db/index/placed/placed_index.h"
#include "db/storage/storage.h"
#include "db/store/result_store.h"
#include "platform/telemetry/log.h"

namespace tavro::index {
namespace {

constexpr std::string_view kTarget = "tavro_db::index::placed";

std::string key_of(const RemoteSegment& segment) {
  return fmt::format("{}\n{}\n{}\n{}", segment.index_path, segment.segment_id, segment.version,
                     segment.row_count);
}

std::vector<std::uint64_t> fingerprints_of(const store::KeyedHash& hash,
                                           const std::vector<std::string_view>& ids) {
  std::vector<std::uint64_t> out;
  out.reserve(ids.size());
  for (std::string_view id : ids) out.push_back(hash(id));
  return out;
}

}  // namespace

SegmentRowSet::SegmentRowSet(std::vector<std::uint64_t> fingerprints)
    : sorted_(std::move(fingerprints)) {
  std::sort(sorted_.begin(), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  sorted_.shrink_to_fit();
  // Offsets are 32-bit: a segment of more rows is searched whole.
  if (sorted_.size() > std::numeric_limits<std::uint32_t>::max()) return;
  while (bits_ < 32 && (std::size_t{4} << (bits_ + 1)) <= sorted_.size()) ++bits_;
  if (bits_ == 0) return;
  starts_.assign((std::size_t{1} << bits_) + 1, 0);
  std::size_t at = 0;
  for (std::size_t b = 0; b + 1 < starts_.size(); ++b) {
    starts_[b] = static_cast<std::uint32_t>(at);
    while (at < sorted_.size() && (sorted_[at] >> (64 - bits_)) == b) ++at;
  }
  starts_.back() = static_cast<std::uint32_t>(sorted_.size());
}

bool SegmentRowSet::may_hold(std::uint64_t fingerprint) const {
  auto from = sorted_.begin();
  auto to = sorted_.end();
  if (bits_ > 0) {
    const std::size_t b = fingerprint >> (64 - bits_);
    to = sorted_.begin() + starts_[b + 1];
    from = sorted_.begin() + starts_[b];
  }
  return std::binary_search(from, to, fingerprint);
}

SegmentMembers::SegmentMembers(std::uint64_t capacity_bytes)
    : hash_(store::KeyedHash::fresh()), capacity_(capacity_bytes) {}

void SegmentMembers::keep(const std::string& key, std::shared_ptr<const SegmentRowSet> rows) {
  // A segment known to have no usable row map costs its key alone.
  const std::size_t bytes = key.size() + (rows ? rows->bytes() : 0);
  if (auto it = held_.find(key); it != held_.end()) {
    held_bytes_ -= it->second.bytes;
    ages_.erase(it->second.age);
    held_.erase(it);
  }
  if (bytes > capacity_) return;
  while (!ages_.empty() && held_bytes_ + bytes > capacity_) {
    auto oldest = held_.find(ages_.back());
    held_bytes_ -= oldest->second.bytes;
    held_.erase(oldest);
    ages_.pop_back();
  }
  ages_.push_front(key);
  held_.emplace(key, Entry{std::move(rows), bytes, ages_.begin()});
  held_bytes_ += bytes;
}

void SegmentMembers::remember(const RemoteSegment& segment,
                              const std::vector<std::string>& row_ids) {
  std::vector<std::uint64_t> prints;
  prints.reserve(row_ids.size());
  for (const std::string& id : row_ids) prints.push_back(hash_(id));
  auto rows = std::make_shared<const SegmentRowSet>(std::move(prints));
  std::lock_guard lock(mu_);
  keep(key_of(segment), std::move(rows));
}

bool SegmentMembers::holds(const RemoteSegment& segment) const {
  std::lock_guard lock(mu_);
  return held_.contains(key_of(segment));
}

std::vector<std::shared_ptr<const SegmentRowSet>> SegmentMembers::rows_of(
    const std::shared_ptr<const store::ResultStore>& store,
    const std::vector<const RemoteSegment*>& segments, std::chrono::milliseconds deadline) {
  std::vector<std::shared_ptr<const SegmentRowSet>> out(segments.size());
  std::vector<std::pair<std::size_t, std::shared_future<Found>>> pending;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string key = key_of(*segments[i]);
      if (auto it = held_.find(key); it != held_.end()) {
        ages_.splice(ages_.begin(), ages_, it->second.age);
        out[i] = it->second.rows;
        continue;
      }
      if (auto it = reading_.find(key); it != reading_.end()) {
        pending.emplace_back(i, it->second);
        continue;
      }
      if (!store) continue;
      // The read runs on a thread of its own, so that a slow object store
      // costs the search no more than the deadline; what it finds is kept
      // by whichever call sees it done.
      std::shared_future<Found> future =
          detached_call([store, segment = *segments[i], hash = hash_] {
            auto refuse = [&](std::string why, bool settled) {
              log::warn(kTarget,
                        "segment row map unusable; its owner group is sent every admitted row",
                        {{"segment", std::to_string(segment.segment_id)},
                         {"index_path", segment.index_path},
                         {"error", why}});
              return Found{nullptr, settled};
            };
            auto url = storage::StorageUrl::parse(segment.index_path);
            if (!url)
              return refuse(storage::to_tavro_error(std::move(url.error())).display(), true);
            auto path = url->object_path_with_extension("rowmap");
            if (!path)
              return refuse(storage::to_tavro_error(std::move(path.error())).display(), true);
            auto handle = storage::ObjectStoreHandle::resolve(store->registry(), *url);
            if (!handle)
              return refuse(storage::to_tavro_error(std::move(handle.error())).display(), false);
            auto bytes = handle->get(*path);
            if (!bytes) {
              const bool absent = bytes.error().is<storage::StorageError::NotFound>();
              return refuse(storage::to_tavro_error(std::move(bytes.error())).display(), absent);
            }
            auto ids = parse_row_map(*bytes, url->text());
            if (!ids) return refuse(ids.error().display(), true);
            if (segment.row_count >= 0 &&
                ids->size() != static_cast<std::uint64_t>(segment.row_count))
              return refuse(fmt::format("the row map holds {} rows, the catalog records {}",
                                        ids->size(), segment.row_count),
                            true);
            return Found{std::make_shared<const SegmentRowSet>(fingerprints_of(hash, *ids)), true};
          }).share();
      reading_.emplace(key, future);
      pending.emplace_back(i, future);
    }
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::pair<std::size_t, std::optional<Found>>> done;
  for (auto& [i, future] : pending)
    done.emplace_back(i, future.wait_until(until) == std::future_status::ready
                             ? std::optional<Found>(future.get())
                             : std::nullopt);
  std::lock_guard lock(mu_);
  for (auto& [i, found] : done) {
    if (!found) continue;
    out[i] = found->rows;
    const std::string key = key_of(*segments[i]);
    if (reading_.erase(key) && (found->rows || found->settled)) keep(key, found->rows);
  }
  return out;
}

}  // namespace tavro::index
