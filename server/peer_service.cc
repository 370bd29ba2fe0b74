#include "server/peer_service.h"

#include <fmt/format.h>

#include <set>

#include "db/index/placed/segment_owner.h"
#include "db/store/write/vector_error.h"
#include "numerics/vector_check.h"
#include "server/status_mapping.h"
#include "tavro/v1/peer.pb.h"
#include "wire/peer/peer_messages.h"

namespace tavro::server {

namespace pb = v1::peer;

namespace {

constexpr std::string_view kNewerValue =
    "is not a value this owner's build recognises (likely a newer coordinator's value during a "
    "rolling upgrade)";

grpc::Status invalid(std::string message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}
grpc::Status precondition(std::string message) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(message));
}

std::expected<config::StoragePrecision, grpc::Status> storage_precision_from_wire(int value) {
  switch (value) {
    case 0: return std::unexpected(invalid("storage_precision is unspecified"));
    case 1: return config::StoragePrecision::F32;
    case 2: return config::StoragePrecision::F16;
    case 3: return config::StoragePrecision::Int8;
    case 4: return config::StoragePrecision::Binary;
    default:
      return std::unexpected(
          precondition(fmt::format("storage_precision {} {}", value, kNewerValue)));
  }
}

grpc::Status phase_check(int value) {
  if (value == 0) return invalid("phase is unspecified");
  if (value == 1 || value == 2) return grpc::Status::OK;
  return precondition(fmt::format("phase {} {}", value, kNewerValue));
}

grpc::Status finite_check(const google::protobuf::RepeatedField<float>& query) {
  auto bad = numerics::first_non_finite(query.data(), static_cast<std::size_t>(query.size()));
  if (!bad) return grpc::Status::OK;
  auto error = store::VectorError{
      store::VectorError::NonFinite{
          *bad, query[static_cast<int>(*bad)],
          "query"}}.into_store_error();
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.display());
}

grpc::Status width_bound(std::size_t width, std::uint64_t bound) {
  if (width <= bound) return grpc::Status::OK;
  return invalid(
      fmt::format("query has width {}, more than the {} this owner accepts", width, bound));
}

// None named, or one named twice, is the request's fault; whether each is
// a segment of the version is the owned segments' check.
grpc::Status check_named_segments(const std::string& table, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return invalid(fmt::format("no segment of table '{}' was named", table));
  std::set<std::int64_t> seen;
  for (std::int64_t id : ids)
    if (!seen.insert(id).second)
      return invalid(fmt::format("segment {} of table '{}' is named more than once",
                                 static_cast<std::uint64_t>(id), table));
  return grpc::Status::OK;
}

grpc::StatusCode code_for(index::PeerFailureReason reason) {
  using R = index::PeerFailureReason;
  switch (reason) {
    case R::CallerFault: return grpc::StatusCode::INVALID_ARGUMENT;
    case R::Refused: return grpc::StatusCode::FAILED_PRECONDITION;
    case R::Torn: return grpc::StatusCode::DATA_LOSS;
    case R::Deadline: return grpc::StatusCode::DEADLINE_EXCEEDED;
    case R::Unreachable: return grpc::StatusCode::UNAVAILABLE;
    case R::Transport:
    case R::Malformed: return grpc::StatusCode::INTERNAL;
  }
  return grpc::StatusCode::INTERNAL;
}

grpc::Status failure_status(const index::PeerFailure& failure) {
  return grpc::Status(code_for(failure.reason), failure.detail);
}

std::optional<std::int64_t> version_of(bool present, std::uint64_t value) {
  if (!present) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

// A segment id beyond the catalog's range names no segment; it is kept
// distinct so the owner refuses it as one.
std::int64_t segment_of(std::uint64_t id) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(id, INT64_MAX));
}

}  // namespace

grpc::Status PeerService::segment_search(const pb::SegmentSearchRequest& request,
                                         const std::optional<TenantId>& tenant,
                                         pb::SegmentSearchResponse& reply) const {
  auto precision = storage_precision_from_wire(request.storage_precision());
  if (!precision) return precision.error();
  if (auto s = phase_check(request.phase()); !s.ok()) return s;
  if (auto s = finite_check(request.query()); !s.ok()) return s;
  if (auto s = width_bound(static_cast<std::size_t>(request.query_size()), bounds_.max_query_width);
      !s.ok())
    return s;
  if (request.has_admitted() &&
      static_cast<std::uint64_t>(request.admitted().row_ids_size()) > bounds_.max_rows)
    return invalid(fmt::format("the request admits {} rows, more than the {} this owner accepts",
                               request.admitted().row_ids_size(), bounds_.max_rows));
  index::SegmentSearchRequest in;
  in.tenant = tenant;
  in.table_name = request.table_name();
  in.version = version_of(request.has_version(), request.version());
  for (std::uint64_t id : request.segment_ids()) in.segment_ids.push_back(segment_of(id));
  if (auto s = check_named_segments(in.table_name, in.segment_ids); !s.ok()) return s;
  in.query.assign(request.query().begin(), request.query().end());
  // Any width is safe: a segment answers at most the rows it holds, and
  // nothing is sized by the width asked.
  in.width = request.width();
  in.storage_precision = *precision;
  in.phase = static_cast<std::uint32_t>(request.phase());
  if (request.has_admitted())
    in.admitted.emplace(request.admitted().row_ids().begin(), request.admitted().row_ids().end());
  auto answer = owned_->segment_search(in);
  if (!answer) return failure_status(answer.error());
  wire::to_wire(*answer, reply);
  return grpc::Status::OK;
}

grpc::Status PeerService::exact_rescore(const pb::ExactRescoreRequest& request,
                                        const std::optional<TenantId>& tenant,
                                        pb::ExactRescoreResponse& reply) const {
  auto precision = storage_precision_from_wire(request.storage_precision());
  if (!precision) return precision.error();
  if (auto s = finite_check(request.query()); !s.ok()) return s;
  if (auto s = width_bound(static_cast<std::size_t>(request.query_size()), bounds_.max_query_width);
      !s.ok())
    return s;
  index::ExactRescoreRequest in;
  in.tenant = tenant;
  in.table_name = request.table_name();
  in.version = version_of(request.has_version(), request.version());
  in.query.assign(request.query().begin(), request.query().end());
  in.storage_precision = *precision;
  std::vector<std::int64_t> ids;
  std::uint64_t rows = 0;
  for (const auto& entry : request.row_ids_by_segment()) {
    ids.push_back(segment_of(entry.segment_id()));
    rows += static_cast<std::uint64_t>(entry.row_ids_size());
    in.row_ids_by_segment.push_back(
        index::SegmentRowIds{ids.back(), {entry.row_ids().begin(), entry.row_ids().end()}});
  }
  if (rows > bounds_.max_rows)
    return invalid(
        fmt::format("the request names {} rows to rescore, more than the {} this owner "
                    "accepts",
                    rows, bounds_.max_rows));
  if (auto s = check_named_segments(in.table_name, ids); !s.ok()) return s;
  auto answer = owned_->exact_rescore(in);
  if (!answer) return failure_status(answer.error());
  wire::to_wire(*answer, reply);
  return grpc::Status::OK;
}

}  // namespace tavro::server
