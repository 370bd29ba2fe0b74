#include "wire/convert/recompute_records.h"

#include <utility>

namespace tavro::wire {

WireResult<RecomputeArgs> recompute_from_wire(v1::pipeline::RecomputeRequest request) {
  const auto refused = [](const char* text) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text));
  };
  if (request.table().empty()) return refused("table is required");
  // Read as unsigned: a negative enumeration number is as unknown as 3.
  const auto cascade = static_cast<std::uint32_t>(request.cascade());
  if (cascade >= 3) return refused("unknown cascade");
  return RecomputeArgs{std::move(*request.mutable_table()), cascade == 2};
}

v1::pipeline::RecomputeResponse recompute_reply_to_wire(
    const pipeline::recompute::RecomputeReport& report) {
  v1::pipeline::RecomputeResponse out;
  for (const auto& entry : report.recomputed) {
    auto& e = *out.add_recomputed();
    e.set_table(entry.table);
    e.set_result_table(entry.produced);
    if (entry.outcome) *e.mutable_cache_outcome() = cache_outcome_to_wire(*entry.outcome);
  }
  for (const auto& name : report.dependents) out.add_other_tables(name);
  return out;
}

}  // namespace tavro::wire
