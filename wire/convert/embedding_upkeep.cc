#include "wire/convert/embedding_upkeep.h"

namespace tavro::wire {
namespace {

namespace pb = v1::embedding;

grpc::Status refused(const char* text) {
  return {grpc::StatusCode::INVALID_ARGUMENT, text};
}

}  // namespace

WireResult<RefreshRequest> refresh_request_from_wire(pb::RefreshEmbeddingsRequest request) {
  if (request.table().empty()) return std::unexpected(refused("table is required"));
  RefreshRequest out{std::move(*request.mutable_table()), pipeline::DeletePolicy::Tombstone};
  switch (static_cast<int>(request.deletes())) {
    case 0:
    case 1: break;
    case 2: out.deletes = pipeline::DeletePolicy::Retain; break;
    default: return std::unexpected(refused("unknown delete policy"));
  }
  return out;
}

WireResult<std::string> compact_request_from_wire(pb::CompactEmbeddingsRequest request) {
  if (request.table().empty()) return std::unexpected(refused("table is required"));
  return std::move(*request.mutable_table());
}

WireResult<ExpireRequest> expire_request_from_wire(pb::ExpireVersionsRequest request) {
  if (request.table().empty()) return std::unexpected(refused("table is required"));
  return ExpireRequest{std::move(*request.mutable_table()), request.before()};
}

pb::ExpireVersionsResponse expire_result_to_wire(const pipeline::ExpireReport& report) {
  pb::ExpireVersionsResponse out;
  out.set_table(report.table);
  for (std::int64_t v : report.expired) out.add_expired_versions(v);
  out.set_deleted_objects(report.objects_removed);
  return out;
}

}  // namespace tavro::wire
