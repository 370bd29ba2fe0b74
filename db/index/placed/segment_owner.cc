#include "db/index/placed/segment_owner.h"

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/index/ann/hit_ranking.h"
#include "db/index/ann/segmented_index.h"
#include "db/index/placed/detached_call.h"
#include "db/store/read/table_index.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::index {
namespace {

PeerFailure refusal(std::uint64_t segment, PeerFailureReason reason, std::string detail) {
  return PeerFailure{"", std::move(detail), segment, reason};
}

// What every call checks before it reads a row: the table as the caller's
// tenant sees it, the version's segments, and the request's shape.
struct OwnerView {
  catalog::ResultTableRow row;
  store::SegmentSelection selection;
};

std::expected<OwnerView, PeerFailure> view_for(const store::ResultStore& store,
                                               const std::optional<TenantId>& tenant,
                                               const std::string& table,
                                               std::optional<std::int64_t> version,
                                               config::StoragePrecision precision,
                                               std::uint64_t segment) {
  db::TenantScope scope(tenant);
  auto row = catalog::ResultRepo(store.catalog()).find_table(table);
  if (!row)
    return std::unexpected(refusal(segment, PeerFailureReason::Transport, row.error().display()));
  if (!*row)
    return std::unexpected(refusal(segment, PeerFailureReason::Refused,
                                   fmt::format("no table '{}' for this caller", table)));
  const auto stored = (*row)->storage_precision.value_or(config::StoragePrecision::F32);
  if (stored != precision)
    return std::unexpected(
        refusal(segment, PeerFailureReason::CallerFault,
                fmt::format("table '{}' is stored at precision {}, the request names {}", table,
                            wire_precision(stored), wire_precision(precision))));
  auto selection = store.resolve_segments(table, version);
  if (!selection)
    return std::unexpected(
        refusal(segment, PeerFailureReason::Refused, selection.error().display()));
  return OwnerView{std::move(**row), std::move(*selection)};
}

const store::SegmentLocation* find_segment(const OwnerView& view, std::int64_t id) {
  for (const auto& s : view.selection.segments)
    if (s.segment_id == id) return &s;
  return nullptr;
}

PeerFailure not_a_segment(const std::string& table, std::int64_t id) {
  return refusal(
      static_cast<std::uint64_t>(id), PeerFailureReason::Refused,
      fmt::format("segment {} is not a segment of table '{}' at the asked version", id, table));
}

}  // namespace

Result<std::shared_ptr<const AnnSidecar>> OwnedSegments::segment(
    const std::string& index_path, config::StoragePrecision precision) {
  {
    std::lock_guard lock(mu_);
    if (auto it = loaded_.find(index_path); it != loaded_.end()) return it->second;
  }
  auto url = storage::StorageUrl::parse(index_path);
  if (!url) return fail(TavroError::other(fmt::format("bad index path '{}'", index_path)));
  auto sidecar = store_->index_files().fetch_segment(
      *url, [&](const std::filesystem::path& base) -> Result<AnnSidecar> {
        return load_ann_sidecar(base, store_->ann(), precision);
      });
  if (!sidecar) return fail(std::move(sidecar.error()));
  auto shared = std::make_shared<const AnnSidecar>(std::move(*sidecar));
  std::lock_guard lock(mu_);
  return loaded_.emplace(index_path, std::move(shared)).first->second;
}

PeerAnswer<SegmentSearchResponse> OwnedSegments::segment_search(
    const SegmentSearchRequest& request) {
  const std::uint64_t first = first_segment(request);
  if (request.phase != 1 && request.phase != 2)
    return std::unexpected(refusal(first, PeerFailureReason::CallerFault,
                                   fmt::format("unknown phase {}", request.phase)));
  auto view = view_for(*store_, request.tenant, request.table_name, request.version,
                       request.storage_precision, first);
  if (!view) return std::unexpected(std::move(view.error()));
  AdmittedSet admitted;
  if (request.admitted) admitted = store::collect_into_shared_set(*request.admitted);
  SegmentSearchResponse out;
  for (std::int64_t id : request.segment_ids) {
    const store::SegmentLocation* seg = find_segment(*view, id);
    if (!seg) return std::unexpected(not_a_segment(request.table_name, id));
    auto index = segment(seg->url.text(), request.storage_precision);
    if (!index)
      return std::unexpected(refusal(first, PeerFailureReason::Transport, index.error().display()));
    if ((*index)->dimensions != request.query.size())
      return std::unexpected(
          refusal(first, PeerFailureReason::CallerFault,
                  fmt::format("query of {} dimensions for segment {} of width {}",
                              request.query.size(), id, (*index)->dimensions)));
    const DeletionMask& mask = view->selection.mask;
    const std::uint64_t masked =
        mask && !mask->empty() ? count_masked_rows(*mask, seg->version, **index) : 0;
    RowFilter filter{admitted, masked > 0 ? mask : nullptr, seg->version};
    const AnnSidecar& sidecar = **index;
    const ExactSource exact = [&sidecar](std::string_view row) { return sidecar.get_exact(row); };
    auto hits = search_segment(id, sidecar, request.query, request.width, request.phase == 2, exact,
                               filter);
    if (!hits)
      return std::unexpected(refusal(first, PeerFailureReason::Transport, hits.error().display()));
    SegmentUnit unit{id, {}};
    for (auto& h : *hits) unit.hits.push_back(SegmentHit{std::move(h.id), h.score});
    out.units.push_back(std::move(unit));
  }
  return out;
}

PeerAnswer<ExactRescoreResponse> OwnedSegments::exact_rescore(const ExactRescoreRequest& request) {
  const std::uint64_t first = first_segment(request);
  auto view = view_for(*store_, request.tenant, request.table_name, request.version,
                       request.storage_precision, first);
  if (!view) return std::unexpected(std::move(view.error()));
  ExactRescoreResponse out;
  for (const SegmentRowIds& entry : request.row_ids_by_segment) {
    const store::SegmentLocation* seg = find_segment(*view, entry.segment_id);
    if (!seg) return std::unexpected(not_a_segment(request.table_name, entry.segment_id));
    auto index = segment(seg->url.text(), request.storage_precision);
    if (!index)
      return std::unexpected(refusal(first, PeerFailureReason::Transport, index.error().display()));
    const AnnSidecar& sidecar = **index;
    if (sidecar.dimensions != request.query.size())
      return std::unexpected(refusal(first, PeerFailureReason::CallerFault,
                                     fmt::format("query of {} dimensions for a segment of width {}",
                                                 request.query.size(), sidecar.dimensions)));
    std::vector<db::ScoredRow> rows;
    for (const auto& id : entry.row_ids) rows.push_back(db::ScoredRow{id, 0.0f});
    const ExactSource exact = [&sidecar](std::string_view row) { return sidecar.get_exact(row); };
    auto scored = rescore(entry.segment_id, std::move(rows), exact, request.query);
    if (!scored)
      return std::unexpected(refusal(first, PeerFailureReason::Refused, scored.error().display()));
    for (auto& h : *scored) out.hits.push_back(SegmentHit{std::move(h.id), h.score});
  }
  return out;
}

void InProcessPeers::add_owner(const std::string& address, std::shared_ptr<OwnedSegments> owner) {
  std::unique_lock lock(mu_);
  owners_[address] = std::move(owner);
}

void InProcessPeers::remove_owner(const std::string& address) {
  std::unique_lock lock(mu_);
  owners_.erase(address);
}

std::shared_ptr<OwnedSegments> InProcessPeers::find(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = owners_.find(address);
  return it == owners_.end() ? nullptr : it->second;
}

namespace {

template <typename Response, typename Request, typename Serve>
std::future<PeerAnswer<Response>> call(std::shared_ptr<OwnedSegments> owner,
                                       const std::string& address, const Request& request,
                                       Serve serve) {
  if (!owner) {
    std::promise<PeerAnswer<Response>> refused;
    refused.set_value(
        std::unexpected(PeerFailure{address, "no owner at this address", first_segment(request),
                                    PeerFailureReason::Unreachable}));
    return refused.get_future();
  }
  // The caller may stop waiting at its deadline; the call then finishes
  // on its own and its answer is dropped.
  return detached_call([owner = std::move(owner), address, request, serve] {
    PeerAnswer<Response> answer = serve(*owner, request);
    if (!answer) answer.error().owner = address;
    return answer;
  });
}

}  // namespace

std::future<PeerAnswer<SegmentSearchResponse>> InProcessPeers::segment_search(
    const std::string& owner, const SegmentSearchRequest& request, std::chrono::milliseconds) {
  return call<SegmentSearchResponse>(
      find(owner), owner, request,
      [](OwnedSegments& o, const SegmentSearchRequest& r) { return o.segment_search(r); });
}

std::future<PeerAnswer<ExactRescoreResponse>> InProcessPeers::exact_rescore(
    const std::string& owner, const ExactRescoreRequest& request, std::chrono::milliseconds) {
  return call<ExactRescoreResponse>(
      find(owner), owner, request,
      [](OwnedSegments& o, const ExactRescoreRequest& r) { return o.exact_rescore(r); });
}

}  // namespace tavro::index
