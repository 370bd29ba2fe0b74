#include "db/audit/audit_error.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavro::audit {

std::string AuditError::display() const {
  return std::visit(
      overloaded{
          [](const LengthMismatch& e) {
            return fmt::format("top_k_result_ids ({}) and retrieval_scores ({}) length mismatch",
                               e.ids, e.scores);
          },
          [](const LineageTooLarge& e) {
            return fmt::format(
                "query_lineage exceeds maximum size ({} bytes > {} bytes); store hashes/IDs only, "
                "not raw payloads",
                e.size, e.bound);
          },
          [](const NoTenant&) {
            return std::string(
                "no tenant binding on the current session \u2014 bind a tenant first");
          },
          [](const SignatureMismatch& e) {
            return fmt::format("signature verification failed for query_id {}", e.query_id);
          },
          [](const MasterKeyUnavailable& e) {
            return fmt::format(
                "audit master key not configured or invalid \u2014 set TAVRO_AUDIT_MASTER_KEY to "
                "32 "
                "bytes of hex (64 hex chars): {}",
                e.detail);
          },
          [](const Json& e) { return fmt::format("json: {}", e.message); },
          [](const Storage& e) { return fmt::format("storage: {}", e.text); },
          [](const Broker& e) { return fmt::format("trigger broker: {}", e.text); },
          [](const DuplicateQueryId& e) {
            return fmt::format(
                "query_id {} is already logged: an audit record is written once, never replaced",
                e.query_id);
          },
      },
      payload());
}

AuditStatus AuditError::status() const {
  return std::visit(overloaded{
                        [](const LengthMismatch&) { return AuditStatus::InvalidArgument; },
                        [](const LineageTooLarge&) { return AuditStatus::InvalidArgument; },
                        [](const NoTenant&) { return AuditStatus::FailedPrecondition; },
                        [](const SignatureMismatch&) { return AuditStatus::DataLoss; },
                        [](const MasterKeyUnavailable&) { return AuditStatus::FailedPrecondition; },
                        [](const DuplicateQueryId&) { return AuditStatus::AlreadyExists; },
                        [](const auto&) { return AuditStatus::Internal; },
                    },
                    payload());
}

}  // namespace tavro::audit
