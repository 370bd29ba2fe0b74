// The search-audit family of the local session. Every step reads its
// tenant from the request's scope, never from the session's binding.

#include "ai/session/local_session.h"
#include "db/audit/audit_log.h"
#include "db/session/session.h"

namespace tavro::ai {

audit::AuditResult<void> LocalSession::audit_log(
    const RequestContext& ctx, std::vector<audit::SearchAuditRecord> records) const {
  return run_for_request(
      ctx, [&] { return audit::append_search_audit(session_->db_session(), std::move(records)); });
}

audit::AuditResult<std::vector<audit::SearchAuditRecord>> LocalSession::audit_fetch_recent(
    const RequestContext& ctx, std::uint32_t limit) const {
  return run_for_request(ctx,
                         [&] { return audit::fetch_recent_audit(session_->db_session(), limit); });
}

audit::AuditResult<std::optional<audit::SearchAuditRecord>> LocalSession::audit_fetch_by_query_id(
    const RequestContext& ctx, const audit::Uuid& query_id) const {
  return run_for_request(
      ctx, [&] { return audit::fetch_audit_by_query_id(session_->db_session(), query_id); });
}

audit::AuditResult<bool> LocalSession::verify(const RequestContext& ctx,
                                              const audit::SearchAuditRecord& record) const {
  if (!ctx.tenant) return std::unexpected(audit::AuditError::NoTenant{});
  const auto& keys = session_->db_session().master_key_source();
  if (!keys) return std::unexpected(audit::AuditError::MasterKeyUnavailable{"no audit key source"});
  return record.verify(ctx.tenant->to_string(), *keys);
}

}  // namespace tavro::ai
