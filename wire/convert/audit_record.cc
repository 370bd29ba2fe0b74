#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/tenant_id.h"
#include "base/uuid_text.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

namespace {

// Floor division, so that instants before the epoch round down.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

v1::audit::PerQueryAudit audit_record_to_wire(audit::SearchAuditRecord record) {
  v1::audit::PerQueryAudit out;
  out.set_query_id(uuid_text(record.query_id));
  out.set_tenant_id(record.tenant_id ? std::move(*record.tenant_id) : std::string());
  out.set_model_id(std::move(record.model_id));
  out.set_model_version(std::move(record.model_version));
  out.set_query_lineage(record.query_lineage.dump());
  for (auto& id : record.top_k_result_ids) out.add_top_k_result_ids(std::move(id));
  out.mutable_retrieval_scores()->Add(record.retrieval_scores.begin(),
                                      record.retrieval_scores.end());
  out.set_executed_at_micros(floor_div(record.executed_at.time_since_epoch().count(), 1000));
  out.set_signature(std::move(record.signature));
  return out;
}

WireResult<audit::Uuid> query_id_from_wire(std::string_view query_id) {
  if (query_id.empty())
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "query_id is required"));
  auto read = read_uuid(query_id);
  if (!read.bytes)
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                        fmt::format("invalid query_id: {}", read.fault)));
  return *read.bytes;
}

audit::AuditResult<audit::SearchAuditRecord> audit_record_from_wire(
    v1::audit::PerQueryAudit record) {
  using audit::AuditError;
  audit::SearchAuditRecord out;
  auto read = read_uuid(record.query_id());
  if (!read.bytes)
    return std::unexpected(AuditError(
        AuditError::Storage{fmt::format("invalid query_id from server: {}", read.fault)}));
  out.query_id = *read.bytes;
  if (record.query_lineage().empty()) {
    out.query_lineage = nlohmann::ordered_json::object();
  } else {
    try {
      out.query_lineage = nlohmann::ordered_json::parse(record.query_lineage());
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(AuditError(AuditError::Json{e.what()}));
    }
  }
  // The record holds nanoseconds in 64 bits: about 292 years either side of
  // the epoch.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::int64_t micros = record.executed_at_micros();
  if (micros > kLimit || micros < -kLimit)
    return std::unexpected(AuditError(AuditError::Storage{"executed_at_micros out of range"}));
  out.executed_at = audit::Timestamp(std::chrono::nanoseconds(micros * 1000));
  if (!record.tenant_id().empty()) out.tenant_id = std::move(*record.mutable_tenant_id());
  out.model_id = std::move(*record.mutable_model_id());
  out.model_version = std::move(*record.mutable_model_version());
  for (auto& id : *record.mutable_top_k_result_ids()) out.top_k_result_ids.push_back(std::move(id));
  out.retrieval_scores.assign(record.retrieval_scores().begin(), record.retrieval_scores().end());
  out.signature = std::move(*record.mutable_signature());
  return out;
}

}  // namespace tavro::wire
