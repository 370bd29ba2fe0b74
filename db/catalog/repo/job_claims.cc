// Job claims: one UPDATE ... RETURNING each. On Postgres the choosing
// subquery locks its row with SKIP LOCKED, so concurrent claimers pass over
// each other's rows; the outer status test turns a lost race into no row. On
// SQLite the write transaction (BEGIN IMMEDIATE) serialises claimers.

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/jobs_repo.h"

namespace tavro::catalog {

Result<std::optional<JobRow>> JobsRepo::claim_next(std::string_view claimer,
                                                   const std::vector<std::string>& kinds,
                                                   Duration lease) const {
  if (kinds.empty()) return std::optional<JobRow>{};
  const SqlDialect d = catalog_.dialect();
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(job_status_text(JobStatus::Running))));
  a.push(CatalogValue::text(std::string(claimer)));
  a.push(CatalogValue::text(std::string(job_status_text(JobStatus::Queued))));
  std::string in_list;
  for (const auto& k : kinds) {
    a.push(CatalogValue::text(k));
    in_list += fmt::format("{}${}", in_list.empty() ? "" : ", ", a.len());
  }
  a.push(CatalogValue::text(std::string(job_execution_text(JobExecution::Queued))));
  const std::size_t e = a.len();
  std::string assembly_free = lease_free_predicate("next_assembly_after", d, a);
  std::string choose = fmt::format(
      "(SELECT job_id FROM jobs WHERE status = $3 AND execution = ${} AND claimable AND kind IN "
      "({}) AND {} ORDER BY priority DESC, created_at LIMIT 1{})",
      e, in_list, assembly_free, d == SqlDialect::Postgres ? " FOR UPDATE SKIP LOCKED" : "");
  std::string expiry = lease_expiry_value(d, lease, a);
  a.push(CatalogValue::text(now_stamp()));
  const std::size_t u = a.len();
  std::string sql = fmt::format(
      "UPDATE jobs SET status = $1, claimed_by = $2, lease_expires_at = {}, attempts = attempts + "
      "1, ranks = NULL, updated_at = ${} WHERE job_id = {} AND status = $3 RETURNING {}",
      expiry, u, choose, kJobRowColumns);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return c.fetch_optional<JobRow>(sql, a);
  }));
}

Result<std::optional<JobRow>> JobsRepo::claim_inline_job(std::string_view job_id,
                                                         std::string_view claimer,
                                                         Duration lease) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(job_status_text(JobStatus::Running))));
  a.push(CatalogValue::text(std::string(claimer)));
  std::string expiry = lease_expiry_value(catalog_.dialect(), lease, a);
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(std::string(job_id)));
  a.push(CatalogValue::text(std::string(job_status_text(JobStatus::Queued))));
  a.push(CatalogValue::text(std::string(job_execution_text(JobExecution::Inline))));
  std::string sql = fmt::format(
      "UPDATE jobs SET status = $1, claimed_by = $2, lease_expires_at = {}, attempts = attempts + "
      "1, ranks = NULL, updated_at = ${} WHERE job_id = ${} AND status = ${} AND execution = ${} "
      "RETURNING {}",
      expiry, 4, 5, 6, 7, kJobRowColumns);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return c.fetch_optional<JobRow>(sql, a);
  }));
}

}  // namespace tavro::catalog
