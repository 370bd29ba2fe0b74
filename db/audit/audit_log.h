#pragma once

// The search-audit log: signed records stored as rows of the mutable table
// "_tavro_search_audit", one table per catalog holding every tenant's rows.
// The table is the system's own: it belongs to no tenant, clients may read
// their rows through SQL but never change them, and each row carries the
// tenant that appended it, so a tenant reads back only its own records.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/audit/record.h"
#include "platform/arrow/arrow.h"

namespace tavro::db {
class Session;
}

namespace tavro::audit {

// "_tavro_search_audit".
std::string_view audit_table_id();
// mutable.public."_tavro_search_audit"
std::string audit_table_ref();
// Eight non-null columns: query_id, model_id, model_version, query_lineage,
// top_k_result_ids, retrieval_scores (all Utf8), executed_at (Int64
// microseconds), signature (Utf8). Primary key query_id.
const arrow::SchemaPtr& audit_table_schema();
// The audit topic's one non-null Utf8 column "record".
const arrow::SchemaPtr& audit_topic_schema();

// The records as one batch of the table's schema.
[[nodiscard]] AuditResult<arrow::RecordBatch> audit_records_to_batch(
    std::span<const SearchAuditRecord> records);
// Rows of the table back into records, stamped with the reader's tenant.
[[nodiscard]] AuditResult<std::vector<SearchAuditRecord>> decode_audit_rows(
    const std::vector<arrow::RecordBatch>& batches, const std::optional<std::string>& tenant);

// Stamps each record with the current tenant, signs it and stores the list
// in one transaction, creating the table on first use; then publishes the
// records, one JSON text each, on the audit topic "tavro.audit.search.v1"
// (when the session has topic services). A failed publication is Broker;
// the stored rows stay.
[[nodiscard]] AuditResult<void> append_search_audit(db::Session& session,
                                                    std::vector<SearchAuditRecord> records);

// The current tenant's record with that query id, if any.
[[nodiscard]] AuditResult<std::optional<SearchAuditRecord>> fetch_audit_by_query_id(
    db::Session& session, const Uuid& query_id);
// The current tenant's newest records, newest first.
[[nodiscard]] AuditResult<std::vector<SearchAuditRecord>> fetch_recent_audit(db::Session& session,
                                                                             std::uint64_t count);

// Parses a UUID in any of its usual text forms (hyphens optional, any case,
// braces or a urn:uuid: prefix allowed).
[[nodiscard]] std::optional<Uuid> parse_uuid(std::string_view text);

}  // namespace tavro::audit
