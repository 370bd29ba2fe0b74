// Job submission with idempotency keys. A key is unique per tenant (all jobs
// without a tenant share one key space); the partial unique index decides
// between racing submissions, and a loser returns the winner's job id.

#include <fmt/format.h>

#include "base/hex.h"
#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/tenant_guard.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kPendingReport = R"({"state":"pending"})";

struct JobIdRow {
  std::string job_id;
  [[nodiscard]] static BResult<JobIdRow> decode(const CatalogRow& row) {
    auto id = row.get_string("job_id");
    if (!id) return bfail(id.error());
    return JobIdRow{std::move(*id)};
  }
};

// The job that holds a (tenant, key) pair, with the request it was
// submitted with.
struct HolderRow {
  std::string job_id;
  std::string spec;
  [[nodiscard]] static BResult<HolderRow> decode(const CatalogRow& row) {
    auto id = row.get_string("job_id");
    if (!id) return bfail(id.error());
    auto spec = row.get_string("spec");
    if (!spec) return bfail(spec.error());
    return HolderRow{std::move(*id), std::move(*spec)};
  }
};

// The insert, or the holder of the (tenant, key) pair when the index refused
// it. A holder that vanished between the two (a prune) gets one more try.
BResult<HolderRow> submit_job_deduped(CatalogConn& conn, const JobSubmission& s,
                                      const std::optional<TenantId>& tenant,
                                      const std::string& stamp) {
  static const std::string insert = fmt::format(
      "INSERT INTO jobs (job_id, kind, tenant_id, status, execution, spec, model_ref, "
      "output_model_id, model_source, priority, acceleration_report, idempotency_key, created_at, "
      "updated_at) VALUES ($1, $2, $3, '{}', $4, $5, $6, $7, $8, $9, $10, $11, $12, $12) ON "
      "CONFLICT (COALESCE(tenant_id, ''), idempotency_key) WHERE idempotency_key IS NOT NULL DO "
      "NOTHING RETURNING job_id",
      job_status_text(JobStatus::Queued));
  for (int attempt = 0; attempt < 2; ++attempt) {
    CatalogArgs a;
    a.push(CatalogValue::text(s.job_id));
    a.push(CatalogValue::text(s.kind));
    a.push(tenant_value(tenant));
    a.push(CatalogValue::text(std::string(job_execution_text(s.execution))));
    a.push(CatalogValue::text(s.spec));
    a.push(CatalogValue::opt_text(s.model_ref));
    a.push(CatalogValue::opt_text(s.output_model_id));
    a.push(CatalogValue::opt_text(s.model_source));
    a.push(CatalogValue::integer(s.priority));
    a.push(CatalogValue::text(std::string(kPendingReport)));
    a.push(CatalogValue::opt_text(s.idempotency_key));
    a.push(CatalogValue::text(stamp));
    auto inserted = conn.fetch_optional<JobIdRow>(insert, a);
    if (!inserted) return bfail(inserted.error());
    if (*inserted) return HolderRow{std::move((*inserted)->job_id), s.spec};
    // Only a keyed row can meet the partial index: the holder is read by
    // the index's own expression, so a tenant never sees another's job or a
    // shared one under its key.
    CatalogArgs r;
    r.push(CatalogValue::text(*s.idempotency_key));
    r.push(CatalogValue::text(tenant ? tenant->to_string() : std::string()));
    auto holder = conn.fetch_optional<HolderRow>(
        "SELECT job_id, spec FROM jobs WHERE idempotency_key = $1 AND COALESCE(tenant_id, '') = $2",
        r);
    if (!holder) return bfail(holder.error());
    if (*holder) return std::move(**holder);
  }
  return bfail(BackendError::Execution{
      "submit_job_deduped: ON CONFLICT DO NOTHING fired twice with no row found for the (tenant, "
      "idempotency_key) pair either time -- a concurrent PruneJobs deleted the winner between the "
      "conflict check and the re-read on BOTH the original attempt and its retry, under "
      "ReadCommitted; a genuine (rare) race, not a bug that never happens"});
}

}  // namespace

Result<std::string> JobsRepo::submit_job(const JobSubmission& submission) const {
  if (submission.idempotency_key && submission.idempotency_key->size() > kMaxIdempotencyKeyBytes)
    return fail(TavroError::config(fmt::format(
        "idempotency_key exceeds the maximum length (MAX_IDEMPOTENCY_KEY_BYTES = {} bytes)",
        kMaxIdempotencyKeyBytes)));
  JobSubmission s = submission;
  const std::optional<TenantId> tenant = tenants_.current_tenant();
  const std::string stamp = now_stamp();
  if (s.idempotency_key && s.idempotency_key->empty()) s.idempotency_key.reset();
  auto holder =
      to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
        return submit_job_deduped(c, s, tenant, stamp);
      }));
  if (!holder) return fail(std::move(holder.error()));
  // A replay must ask for what the key's job was submitted with; another
  // request under the same key is refused rather than answered with a job
  // that does something else.
  if (holder->job_id != s.job_id && holder->spec != s.spec)
    return fail(TavroError::DefinitionDrift{fmt::format("job {}", holder->job_id),
                                            sha256_hex(holder->spec), sha256_hex(s.spec)});
  return std::move(holder->job_id);
}

}  // namespace tavro::catalog
