// AuditService: the signed search-audit log of the caller's tenant. The
// whole request is converted before anything is stored; a record's
// tenant, signature and time come from the server, never from the body.

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/audit/audit_error.h"
#include "db/audit/record.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/audit.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::server {

namespace {

namespace pb = v1::audit;

constexpr std::string_view kService = "/tavro.v1.audit.AuditService/";

// One record to append: "query_id is required" / "invalid query_id: {}",
// "query_lineage is not JSON: {}", then the lists' lengths.
std::expected<audit::SearchAuditRecord, grpc::Status> audit_log_record_from_wire(
    const pb::PerQueryAudit& wire) {
  auto id = wire::query_id_from_wire(wire.query_id());
  if (!id) return std::unexpected(id.error());
  audit::SearchAuditRecord out;
  out.query_id = *id;
  out.query_lineage = nlohmann::ordered_json::object();
  if (!wire.query_lineage().empty()) {
    try {
      out.query_lineage = nlohmann::ordered_json::parse(wire.query_lineage());
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(
          invalid_argument(fmt::format("query_lineage is not JSON: {}", e.what())));
    }
  }
  if (wire.top_k_result_ids_size() != wire.retrieval_scores_size())
    return std::unexpected(
        audit_error_to_status(audit::AuditError{audit::AuditError::LengthMismatch{
            static_cast<std::uint64_t>(wire.top_k_result_ids_size()),
            static_cast<std::uint64_t>(wire.retrieval_scores_size())}}));
  out.executed_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  out.model_id = wire.model_id();
  out.model_version = wire.model_version();
  out.top_k_result_ids.assign(wire.top_k_result_ids().begin(), wire.top_k_result_ids().end());
  out.retrieval_scores.assign(wire.retrieval_scores().begin(), wire.retrieval_scores().end());
  return out;
}

}  // namespace

void mount_audit_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "AuditLog"),
      framed<pb::AuditLogRequest, pb::AuditLogResponse>(
          services, "audit_log", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            std::vector<audit::SearchAuditRecord> records;
            records.reserve(request.records_size());
            for (const auto& r : request.records()) {
              auto record = audit_log_record_from_wire(r);
              if (!record) return record.error();
              records.push_back(std::move(*record));
            }
            if (auto st = s.local->audit_log(ctx, std::move(records)); !st)
              return audit_error_to_status(std::move(st.error()));
            return grpc::Status::OK;
          }));
  router.set_handler(method_path(kService, "AuditFetchByQueryId"),
                     framed<pb::AuditFetchByQueryIdRequest, pb::AuditFetchByQueryIdResponse>(
                         services, "audit_fetch_by_query_id", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto id = wire::query_id_from_wire(request.query_id());
                           if (!id) return id.error();
                           auto found = s.local->audit_fetch_by_query_id(ctx, *id);
                           if (!found) return audit_error_to_status(std::move(found.error()));
                           if (*found)
                             *reply.mutable_record() =
                                 wire::audit_record_to_wire(std::move(**found));
                           return grpc::Status::OK;
                         }));
  router.set_handler(method_path(kService, "AuditFetchRecent"),
                     framed<pb::AuditFetchRecentRequest, pb::AuditFetchRecentResponse>(
                         services, "audit_fetch_recent", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           auto records = s.local->audit_fetch_recent(ctx, request.limit());
                           if (!records) return audit_error_to_status(std::move(records.error()));
                           for (auto& r : *records)
                             *reply.add_records() = wire::audit_record_to_wire(std::move(r));
                           return grpc::Status::OK;
                         }));
  router.set_handler(method_path(kService, "Verify"),
                     framed<pb::VerifyRequest, pb::VerifyResponse>(
                         services, "verify", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (!request.has_record())
                             return invalid_argument("verify requires a record");
                           auto record = wire::audit_record_from_wire(request.record());
                           if (!record) return audit_error_to_status(std::move(record.error()));
                           auto valid = s.local->verify(ctx, *record);
                           if (!valid) return audit_error_to_status(std::move(valid.error()));
                           reply.set_valid(*valid);
                           return grpc::Status::OK;
                         }));
}

}  // namespace tavro::server
