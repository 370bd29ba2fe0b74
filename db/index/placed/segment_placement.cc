#include "db/index/placed/segment_placement.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hex.h"
#include "db/catalog/repo/fleet_rows.h"
#include "db/config/config.h"

namespace tavro::index {
namespace {

void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_framed(std::string& out, std::string_view bytes) {
  put_u64_le(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::uint64_t rendezvous_score(std::string_view instance_id, std::string_view table,
                               std::int64_t segment_id) {
  std::string message = "tavro.placement.v1";
  put_framed(message, instance_id);
  put_framed(message, table);
  put_u64_le(message, 8);
  const auto id = static_cast<std::uint64_t>(segment_id);
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  const std::string digest = sha256_hex(message);
  return std::stoull(digest.substr(0, 16), nullptr, 16);
}

std::shared_ptr<const SegmentPlacement> configured_placement(const config::ServerConfig& server,
                                                             const config::LeaseConfig& lease,
                                                             catalog::Catalog catalog,
                                                             std::string instance_id) {
  if (server.placement != config::PlacementMode::Rendezvous)
    return std::make_shared<LocalPlacement>();
  const std::uint64_t window =
      lease.duration_secs > UINT64_MAX / 2 ? UINT64_MAX : 2 * lease.duration_secs;
  return std::make_shared<RendezvousPlacement>(std::move(catalog), std::move(instance_id),
                                               catalog::Duration::seconds(window));
}

Result<std::vector<OwnerList>> LocalPlacement::plan(
    std::string_view, const std::vector<std::int64_t>& segment_ids) const {
  return std::vector<OwnerList>(segment_ids.size());
}

RendezvousPlacement::RendezvousPlacement(catalog::Catalog catalog, std::string instance_id,
                                         catalog::Duration window)
    : instance_id_(std::move(instance_id)), window_(window), catalog_(std::move(catalog)) {}

Result<std::vector<OwnerList>> RendezvousPlacement::plan(
    std::string_view table, const std::vector<std::int64_t>& segment_ids) const {
  catalog::CatalogArgs args;
  args.push(catalog::CatalogValue::text(instance_id_));
  const std::string live = catalog::live_peer_predicate(
      "instances", catalog_.dialect(), window_,
      "SELECT result_root_identity FROM instances WHERE instance_id = $1", args);
  auto rows = catalog_.fetch_all_on_pool<catalog::PeerRow>(
      "SELECT instance_id AS instance_id, peer_addr AS peer_addr FROM instances WHERE " + live,
      args);
  if (!rows) return fail(TavroError::backend(std::move(rows.error())));
  bool own = false;
  for (const auto& row : *rows) {
    if (auto addr = config::parse_peer_addr(row.peer_addr); !addr)
      return fail(TavroError::catalog(fmt::format("instance '{}' has a corrupted peer_addr row: {}",
                                                  row.instance_id, addr.error().display())));
    own = own || row.instance_id == instance_id_;
  }
  if (rows->empty() || !own) {
    ring_empty_->fetch_add(1, std::memory_order_relaxed);
    return std::vector<OwnerList>(segment_ids.size());
  }
  std::vector<OwnerList> out;
  out.reserve(segment_ids.size());
  std::vector<std::pair<std::uint64_t, const catalog::PeerRow*>> ranked;
  for (std::int64_t segment : segment_ids) {
    ranked.clear();
    for (const auto& row : *rows)
      ranked.emplace_back(rendezvous_score(row.instance_id, table, segment), &row);
    // Highest score first; equal scores by instance id, bytewise.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second->instance_id < b.second->instance_id;
    });
    if (ranked.front().second->instance_id == instance_id_) {
      out.emplace_back();
      continue;
    }
    out.push_back(OwnerList{ranked[0].second->peer_addr, ranked[1].second->peer_addr});
  }
  return out;
}

}  // namespace tavro::index
