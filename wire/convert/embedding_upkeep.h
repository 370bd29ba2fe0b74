#pragma once

// Conversions of the embedding-table upkeep methods: the table name they
// all require ("table is required", checked first), refresh's delete policy
// (0 and 1 tombstone, 2 retain, "unknown delete policy" otherwise), and the
// reports back. A refresh or compaction report keeps its fields in order
// and sends its outcome as the domain value plus one, so 0 stays unset.

#include <cstdint>
#include <string>
#include <utility>

#include "ai/pipeline/embedding_upkeep.h"
#include "tavro/v1/embedding.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

struct RefreshRequest {
  std::string table;
  pipeline::DeletePolicy deletes = pipeline::DeletePolicy::Tombstone;
};
struct ExpireRequest {
  std::string table;
  std::int64_t before = 0;
};

WireResult<RefreshRequest> refresh_request_from_wire(
    v1::embedding::RefreshEmbeddingsRequest request);
WireResult<std::string> compact_request_from_wire(v1::embedding::CompactEmbeddingsRequest request);
WireResult<ExpireRequest> expire_request_from_wire(v1::embedding::ExpireVersionsRequest request);

v1::embedding::ExpireVersionsResponse expire_result_to_wire(const pipeline::ExpireReport& report);

// The reply of a refresh or a compaction: both have this layout.
template <typename Reply>
Reply clone_embedding_table_ref(const pipeline::RefreshReport& report) {
  Reply out;
  out.set_table(report.table);
  if (report.version) out.set_version(*report.version);
  if (report.parent_version) out.set_parent_version(*report.parent_version);
  out.set_scheduled(report.embedded);
  out.set_added(report.added);
  out.set_changed(report.changed);
  out.set_removed(report.removed);
  out.set_unchanged(report.unchanged);
  out.set_unrealized(report.realized);
  out.set_live_rows(report.live_rows);
  out.set_masked_rows(report.masked_rows);
  out.set_outcome(
      static_cast<v1::embedding::MaintenanceOutcome>(static_cast<int>(report.outcome) + 1));
  return out;
}

}  // namespace tavro::wire
